// The self-update's persistent state, "update-state.json" in the data directory: the
// release being tried with its boot attempts and health, the versions rolled back here,
// and per channel the newest manifest accepted (anti-rollback). One Store per process;
// its mutex makes each read-modify-write atomic, the rename makes each write atomic on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "update/manifest.h"

namespace larkspire::update {

// The newest manifest accepted on a channel.
struct Seen {
  std::string Version;
  ZonedTime ReleasedAt;  // with the offset the manifest gave

  friend bool operator==(const Seen&, const Seen&) = default;
};

struct State {
  std::string TargetVersion;              // installed last and being tried; empty when none
  std::string PreviousVersion;            // what ran when the target was installed
  std::string BackupPath;                 // the previous executable's copy
  int64_t BootAttempts = 0;               // starts of the target without being marked healthy
  bool Healthy = false;                   // the target has proven healthy
  std::vector<std::string> SkipVersions;  // rolled back here, oldest first, at most 20
  std::map<std::string, Seen> Accepted;   // by channel

  friend bool operator==(const State&, const State&) = default;
};

inline constexpr size_t kMaxSkipVersions = 20;

// Appends a rolled-back version, keeping only the newest kMaxSkipVersions.
void addSkipVersion(State& state, std::string version);

// Returned by a change function that left the state as it was: Update writes nothing
// and reports success. Text "no change".
const Error& ErrNoChange();

// The head of both anti-rollback refusals: "manifest is older than one already accepted".
const Error& ErrOlderManifest();

// The file's text: two-space indentation, fields in table order, map keys sorted, no final
// line break; SkipVersions as null while empty, Accepted left out while empty.
Result<std::string> encodeState(const State& state);
// The file's text read back; JSON errors and times that are not RFC 3339 fail.
Result<State> decodeState(std::string_view text);

class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The state; a missing file is the empty state, a damaged one an error.
  Result<State> Load() const;

  // Loads, calls `change` and writes its result, all under the mutex. A load error is
  // returned without calling `change`; ErrNoChange from it writes nothing and succeeds;
  // another error from it is returned and writes nothing. `change` must not call the
  // Store.
  Error Update(const std::function<Error(State&)>& change);

  // Records a verified manifest fetched from `channel`, refusing one older than the one
  // accepted before on that channel: "manifest is signed for channel %q, fetched from
  // channel %q", "manifest %s has no released_at", ErrOlderManifest + ": %s released %s,
  // accepted %s released %s", ErrOlderManifest + ": %s has the same released_at as
  // accepted %s".
  Error Accept(std::string_view channel, const Manifest& manifest);

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;  // guards the file: every Load and Update, change function included
};

// A time as the anti-rollback messages show it: "2026-06-16 09:56:02.12 +0200 +0200",
// "2026-06-16 07:56:02 +0000 UTC".
std::string messageTime(const ZonedTime& t);

}  // namespace larkspire::update
