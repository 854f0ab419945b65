/*
 * Persists the self-update state as JSON, converting between the public State and private file
 * records that keep times as text. Store runs every read-modify-write under its mutex: Update
 * loads the state, runs the change function, and saves only when that function returns no error.
 * Accept uses Update to enforce anti-rollback per channel. It refuses a manifest released before
 * the recorded one, or one with an equal time but a different version. messageTime formats times
 * for those refusals.
 */
#include "update/state.h"

#include <optional>

#include "base/file.h"
#include "base/json_record.h"
#include "base/json_text.h"
#include "base/text.h"
#include "update/json_file.h"

namespace larkspire::update {

namespace {

// The file's records; times are still text.
struct SeenFile {
  std::string version;
  std::string released_at;
};

struct StateFile {
  std::string target_version;
  std::string previous_version;
  std::string backup_path;
  int64_t boot_attempts = 0;
  bool healthy = false;
  std::optional<std::vector<std::string>> skip_versions;  // null until the first rollback
  std::map<std::string, SeenFile> accepted;
};

LARKSPIRE_JSON_RECORD(SeenFile, field("version", &SeenFile::version),
                      field("released_at", &SeenFile::released_at))

// clang-format off
LARKSPIRE_JSON_RECORD(StateFile,
    field("target_version", &StateFile::target_version),
    field("previous_version", &StateFile::previous_version),
    field("backup_path", &StateFile::backup_path),
    field("boot_attempts", &StateFile::boot_attempts),
    field("healthy", &StateFile::healthy),
    field("skip_versions", &StateFile::skip_versions),
    field("accepted", &StateFile::accepted, jsonrec::Rule::kOmitEmpty))
// clang-format on

Result<State> load(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    // A missing file gives the fresh state, with no target and no accepted manifests; any other
    // read error is returned as it is.
    if (text.error().Is(errors::NotFound())) return State{};
    return text.error();
  }
  return decodeState(*text);
}

Error save(const std::filesystem::path& path, const State& state) {
  auto text = encodeState(state);
  if (!text) return text.error();
  return WriteFileAtomic(path, *text);
}

}  // namespace

void addSkipVersion(State& state, std::string version) {
  auto& skip = state.SkipVersions;
  skip.push_back(std::move(version));
  // Drops entries from the front, where the oldest are: with 21 entries, one is erased and 20
  // remain.
  if (skip.size() > kMaxSkipVersions) skip.erase(skip.begin(), skip.end() - kMaxSkipVersions);
}

const Error& ErrNoChange() {
  static const Error e = Error::Sentinel("no change");
  return e;
}

const Error& ErrOlderManifest() {
  static const Error e = Error::Sentinel("manifest is older than one already accepted");
  return e;
}

Result<std::string> encodeState(const State& s) {
  StateFile f{s.TargetVersion,
              s.PreviousVersion,
              s.BackupPath,
              s.BootAttempts,
              s.Healthy,
              std::nullopt,
              {}};
  // An empty list stays nullopt, so the file holds null rather than an empty array.
  if (!s.SkipVersions.empty()) f.skip_versions = s.SkipVersions;
  for (const auto& [channel, seen] : s.Accepted) {
    f.accepted[channel] = SeenFile{seen.Version, FormatRFC3339(seen.ReleasedAt)};
  }
  auto value = jsonrec::Write(f);
  if (!value) return value.error();
  return JSONText(*value, 2);
}

Result<State> decodeState(std::string_view text) {
  auto read = readJSONFile<StateFile>(text, "the update state");
  if (!read) return read.error();
  StateFile& f = *read;
  // A null skip_versions reads back as an empty list, matching what encodeState writes.
  State s{std::move(f.target_version),
          std::move(f.previous_version),
          std::move(f.backup_path),
          f.boot_attempts,
          f.healthy,
          f.skip_versions.value_or(std::vector<std::string>{}),
          {}};
  for (auto& [channel, seen] : f.accepted) {
    ZonedTime at;
    // An empty released_at keeps the default ZonedTime instead of failing the parse.
    if (!seen.released_at.empty()) {
      auto t = ParseRFC3339Zoned(seen.released_at);
      if (!t) return t.error();
      at = *t;
    }
    s.Accepted[channel] = Seen{std::move(seen.version), at};
  }
  return s;
}

Result<State> Store::Load() const {
  std::lock_guard lock(mu_);
  return load(path_);
}

Error Store::Update(const std::function<Error(State&)>& change) {
  std::lock_guard lock(mu_);
  // Loading under the same lock as the save keeps two concurrent Updates from both starting from
  // the same old state.
  auto state = load(path_);
  if (!state) return state.error();
  if (Error err = change(*state)) return err.Is(ErrNoChange()) ? Error() : err;
  return save(path_, *state);
}

Error Store::Accept(std::string_view channel, const Manifest& m) {
  if (m.Channel != channel) return channelMismatch(m.Channel, channel);
  // Checked before taking the lock, because a manifest without a release time cannot be compared.
  if (!m.ReleasedAt) return Error::New(Str("manifest ", m.Version, " has no released_at"));
  const ZonedTime released = *m.ReleasedAt;
  return Update([&](State& s) -> Error {
    if (auto it = s.Accepted.find(m.Channel); it != s.Accepted.end()) {
      const Seen& seen = it->second;
      const std::string head = ErrOlderManifest().message();
      // Compared by instant, so the same moment written with different offsets counts as equal.
      if (released.instant < seen.ReleasedAt.instant) {
        return ErrOlderManifest().WrapAs(Str(head, ": ", m.Version, " released ",
                                             messageTime(released), ", accepted ", seen.Version,
                                             " released ", messageTime(seen.ReleasedAt)));
      }
      // An equal time with the same version passes and is recorded again, so fetching the accepted
      // manifest a second time succeeds.
      if (released.instant == seen.ReleasedAt.instant && m.Version != seen.Version) {
        return ErrOlderManifest().WrapAs(
            Str(head, ": ", m.Version, " has the same released_at as accepted ", seen.Version));
      }
    }
    s.Accepted[m.Channel] = Seen{m.Version, released};
    return {};
  });
}

std::string messageTime(const ZonedTime& t) {
  // From "2026-06-16T09:56:02.12+02:00": the date, the time, the offset without its colon.
  const std::string text = FormatRFC3339(t);
  // Searching from index 19, past the seconds, skips the date's dashes, so the zone starts at the
  // first Z, + or - after that point.
  const size_t zone = text.find_first_of("Z+-", 19);
  // For "2026-06-16T09:56:02.12+02:00", zone is 22, which gives the date "2026-06-16" and the time
  // "09:56:02.12".
  std::string out = text.substr(0, 10) + " " + text.substr(11, zone - 11) + " ";
  if (t.offset_seconds == 0) return out + "+0000 UTC";
  std::string offset = text.substr(zone);
  // Erasing index 3 removes the colon, so "+02:00" becomes "+0200".
  offset.erase(3, 1);
  return out + offset + " " + offset;
}

}  // namespace larkspire::update
