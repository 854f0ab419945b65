/*
 * Holds the live open codes in a map from code to monotonic expiry, behind one mutex. Rotate and
 * Redeem both go through rotateLocked, which drops expired codes, writes a fresh token through the
 * injected writer and only then makes it live. Run rotates every half ttl until its context ends,
 * then deletes the file.
 */
#include "localui/open_codes.h"

#include <sodium.h>

#include "base/file.h"
#include "base/random.h"
#include "fetch/new_file.h"
#include "log/log.h"

namespace larkspire::localui {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultTTL = 60s;

}  // namespace

std::string NewToken() { return HexToken(24); }

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without a call to sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error writePrivate(const std::filesystem::path& path, std::string_view text) {
  // The temporary name sits in the same directory as the target, so the rename below stays within
  // one directory.
  const fs::path tmp =
      path.parent_path() / U8Path("." + PathString(path.filename()) + "-" + HexToken(8));
  Error err;
  if (auto file = fetch::NewFile::Create(tmp); !file) {
    return file.error();
  } else {
    err = file->Write(text);
    if (Error closed = file->Close(); !err) err = closed;
  }
  std::error_code ec;
  if (!err) {
    // Permissions are set before the rename, so the new text appears at `path` only once they are
    // narrowed.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) err = FileError("chmod " + PathString(tmp), ec);
  }
  if (!err) {
    fs::rename(tmp, path, ec);
    if (ec) err = FileError("rename " + PathString(tmp), ec);
  }
  if (err) {
    // A temporary file that is already gone is not worth a warning.
    if (!fs::remove(tmp, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      log::Warn("temp file not removed", {{"err", FileError("remove " + PathString(tmp), ec)}});
    }
  }
  return err;
}

OpenCodes::OpenCodes(OpenCodesOptions options)
    : path_(std::move(options.path)),
      ttl_(options.ttl),
      clock_(options.clock),
      write_(std::move(options.write)) {}

// For example, a ttl of zero gives 60 s, so Run rotates every 30 s.
Duration OpenCodes::ttl() const { return ttl_ > Duration::zero() ? ttl_ : kDefaultTTL; }

Error OpenCodes::Rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

Error OpenCodes::rotateLocked() {
  const SteadyTime now = clock_->Monotonic();
  std::erase_if(live_, [&](const auto& code) { return code.second <= now; });
  std::string code = NewToken();
  // A code goes live only after the write succeeds, so no code is accepted that was never written
  // to the file.
  if (Error err = write_(path_, code)) return err;
  live_.emplace(std::move(code), now + ttl());
  return {};
}

bool OpenCodes::Redeem(std::string_view code) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_->Monotonic();
  // Every live code is compared in full, so the time taken tells nothing about which
  // one, if any, came close.
  auto match = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    const bool same = SameSecret(it->first, code);
    // A matching code that has expired is not taken; it stays until the next rotation drops it.
    if (same && it->second > now) match = it;
  }
  if (match == live_.end()) return false;
  live_.erase(match);
  // A failed rotation is only logged: the code is already used up, and the redeem still succeeds.
  if (Error err = rotateLocked()) log::Error("local UI open code not rotated", {{"err", err}});
  return true;
}

Error OpenCodes::Run(const Context& ctx) {
  if (Error err = Rotate()) return err;
  // Rotates again each time Sleep reports true; once it stops, the file is removed.
  while (clock_->Sleep(ctx, ttl() / 2)) {
    if (Error err = Rotate()) log::Error("local UI open code not rotated", {{"err", err}});
  }
  std::error_code ec;
  if (!fs::remove(path_, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return FileError("remove " + PathString(path_), ec);
  }
  return {};
}

}  // namespace larkspire::localui
