// One-time open codes: each buys one browser a session cookie. The newest code stands in
// the private file "ui-token" that the `open` command reads; codes live 60 seconds, a
// new one is written every 30 seconds and after every use, and the file goes when
// serving ends. Also the token generator and the atomic private write both rely on.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace larkspire::localui {

// 24 bytes from the system's secure random source as 48 lower-case hex characters.
// libsodium aborts the process rather than hand out weak bytes.
std::string NewToken();

// Replaces `path` with `text` through a new owner-only file beside it (".<name>-<random>")
// that is renamed over it; on failure the temporary file is removed ("temp file not
// removed" is logged when that fails too) and the first error returned.
Error writePrivate(const std::filesystem::path& path, std::string_view text);

// Constant-time equality for secrets: lengths must match; every byte is looked at.
bool SameSecret(std::string_view a, std::string_view b);

struct OpenCodesOptions {
  std::filesystem::path path;  // the open code file
  Duration ttl{0};             // each code's life; 60 s when zero or negative
  const Clock* clock = &Clock::Real();
  // How the file is written; tests make it fail on demand.
  std::function<Error(const std::filesystem::path&, std::string_view)> write = writePrivate;
};

class OpenCodes {
 public:
  explicit OpenCodes(OpenCodesOptions options);

  const std::filesystem::path& Path() const { return path_; }

  // Drops expired codes, writes a new one to the file and makes it live. A failed write
  // leaves the live codes and the file as they were.
  Error Rotate();
  // True if `code` was live; it is then used up and the file gets a new code.
  bool Redeem(std::string_view code);
  // One listening period: a first code, then a new one every ttl/2 until ctx ends, when
  // the file is removed. Fails only when the first code cannot be written or the file
  // cannot be removed.
  Error Run(const Context& ctx);

 private:
  Duration ttl() const;
  Error rotateLocked();

  const std::filesystem::path path_;
  const Duration ttl_;
  const Clock* const clock_;
  const std::function<Error(const std::filesystem::path&, std::string_view)> write_;

  std::mutex mu_;  // guards live_ and every write of the file
  // code -> expiry on the monotonic clock: a step of the wall clock neither stretches
  // nor cuts a code's minute.
  std::map<std::string, SteadyTime> live_;
};

}  // namespace larkspire::localui
