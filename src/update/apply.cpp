/*
 * Installs a release of the agent. Install first checks the key and the update state and decodes
 * the expected digest. It then downloads the candidate into a private "update" folder under
 * TmpDir, checks its signature and runs it once through preflight, all before the installed
 * executable is touched. The attempt is recorded in the Store (target and previous version, backup
 * path, zero boot attempts, not healthy), and the apply hook replaces ExePath, keeping the old
 * file at backupPath. A failed replacement clears the recorded target and puts the backup back if
 * the executable is gone, while RemoveLeftovers deletes candidates that an interrupted
 * installation left behind.
 */
#include "update/apply.h"

#include <sodium.h>

#include <sstream>
#include <system_error>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "fetch/verified.h"
#include "update/fetch.h"

namespace larkspire::update {

namespace fs = std::filesystem;

// One static error is built once and returned by reference, so every caller gets the same sentinel
// to match with Is().
const Error& ErrUnproven() {
  static const Error e = Error::Sentinel(
      "the last applied update has not proven healthy yet, refusing to install over it");
  return e;
}

namespace {

// The name of a downloaded candidate in "update" under the temporary folder.
constexpr std::string_view kCandidatePrefix = "larkspire-agent-";

}  // namespace

// "C:\agent\agent.exe" gives "C:\agent\agent.exe.previous": the full name is kept and ".previous"
// is appended.
fs::path backupPath(const fs::path& exe) { return U8Path(PathString(exe) + ".previous"); }

// A process that cannot start gives empty output with its error; a non-zero exit keeps the output
// along with "exit status N"; exit 0 returns the output and no error.
RunOutput RunVersion(const Context& ctx, const fs::path& path, const Clock& clock) {
  ProcessOptions opt;
  opt.argv = {PathString(path), "version"};
  opt.timeout = kPreflightLimit;
  opt.clock = &clock;
  auto r = RunProcess(ctx, opt);
  if (!r) return {"", r.error()};
  if (r->exit_code != 0) return {r->output, Error::New(Str("exit status ", r->exit_code))};
  return {r->output, {}};
}

bool versionMatches(std::string_view output, std::string_view version) {
  std::istringstream words(std::string(output.substr(0, output.find('\n'))));
  std::string name, got;
  return (words >> name >> got) && name == "larkspire-agent" && got == version;
}

// create_directory leaves an existing folder in place without error; symlink_status then checks
// the entry itself, so a link to a folder is refused, not followed; finally the mode is set to
// owner_all alone.
Error privateDir(const fs::path& path) {
  std::error_code ec;
  fs::create_directory(path, ec);
  if (ec) return FileError("create " + PathString(path), ec);
  const auto st = fs::symlink_status(path, ec);
  if (ec) return FileError("stat " + PathString(path), ec);
  if (st.type() != fs::file_type::directory) {
    return Error::New(PathString(path) + " is not a plain directory");
  }
  fs::permissions(path, fs::perms::owner_all, ec);
  if (ec) return FileError("chmod " + PathString(path), ec);
  return {};
}

// Fills each empty hook with its default; the default Preflight keeps the clock pointer, so that
// clock must outlive the Applier.
Applier::Applier(ApplierOptions options) : o_(std::move(options)) {
  if (!o_.Preflight) {
    o_.Preflight = [clock = o_.clock](const Context& ctx, const fs::path& p) {
      return RunVersion(ctx, p, *clock);
    };
  }
  if (!o_.apply) o_.apply = [](const Replacement& r) { return ReplaceExecutable(r); };
  if (!o_.rename) o_.rename = renameFile;
}

// An empty TargetVersion means no installation is pending; a pending one must be Healthy before
// another may start.
Error Applier::readyToInstall() const {
  auto state = o_.Store->Load();
  if (!state) return state.error().Wrap("update state");
  if (!state->TargetVersion.empty() && !state->Healthy) return ErrUnproven();
  return {};
}

Result<fs::path> Applier::download(const Context& ctx, const Artifact& artifact) {
  std::error_code ec;
  // The temporary folder is only created, with its parents; the "update" folder below it is the
  // one made private.
  fs::create_directories(o_.TmpDir, ec);
  if (ec) return FileError("create " + PathString(o_.TmpDir), ec);
  const fs::path dir = o_.TmpDir / "update";
  if (Error err = privateDir(dir)) return err;

  // Verified enforces the digest, the byte cap taken from the artifact's size and kDownloadLimit,
  // and writes into the private folder under a name starting with kCandidatePrefix.
  auto file = ::larkspire::fetch::Verified(ctx, o_.HTTP, *o_.clock,
                                           {.url = artifact.URL,
                                            .sha256 = artifact.SHA256,
                                            .max_bytes = artifact.Size,
                                            .limit = kDownloadLimit,
                                            .dir = dir,
                                            .prefix = std::string(kCandidatePrefix)});
  if (!file) {
    const Error& err = file.error();
    // The two known failures get messages naming the URL; a cap of 1000 bytes, for example, reads
    // "GET <url>: more than 1000 bytes". Any other failure is prefixed "GET <url>".
    if (err.Is(::larkspire::fetch::ErrDigestMismatch())) {
      return err.WrapAs("sha256 mismatch for " + artifact.URL);
    }
    if (err.Is(::larkspire::fetch::ErrTooLarge())) {
      return err.WrapAs(Str("GET ", artifact.URL, ": more than ", artifact.Size, " bytes"));
    }
    return err.Wrap("GET " + artifact.URL);
  }
  // Windows starts only programs named so.
  const fs::path exe = U8Path(PathString(*file) + ".exe");
  // The new name keeps the prefix, so RemoveLeftovers still finds the ".exe" candidate; if the
  // rename fails, the unrenamed download is removed here because no guard holds it yet.
  if (Error err = o_.rename(*file, exe)) {
    fs::remove(*file, ec);
    return err;
  }
  return exe;
}

Error Applier::preflight(const Context& ctx, const fs::path& file, const std::string& version) {
  std::error_code ec;
  // owner_all gives the owner the execute bit where modes apply and clears the other bits.
  fs::permissions(file, fs::perms::owner_all, ec);
  if (ec) return FileError("chmod " + PathString(file), ec);
  const RunOutput run = o_.Preflight(ctx, file);
  // "<nil>" appears in the message when the run succeeded but its first line named another
  // version.
  if (run.err || !versionMatches(run.output, version)) {
    return Error::New(Str("new binary failed preflight: ", run.err ? run.err.message() : "<nil>",
                          " ", Quote(run.output)));
  }
  return {};
}

Error Applier::Install(const Context& ctx, const Artifact& artifact, const std::string& version,
                       const std::string& running) {
  if (o_.Pub.IsZero()) return ErrNoKey();
  // Checked before downloading, so a pending unproven update costs no download; the state update
  // below checks again, since the state can change in the meantime.
  if (Error err = readyToInstall()) return err;

  std::array<uint8_t, 32> digest{};
  // The digest must be exactly 64 hex digits, decoded to the 32 bytes given to the replacement; 63
  // digits or a non-hex character is reported as a mismatch before any download.
  if (artifact.SHA256.size() != 64 ||
      sodium_hex2bin(digest.data(), digest.size(), artifact.SHA256.data(), artifact.SHA256.size(),
                     nullptr, nullptr, nullptr) != 0) {
    return Error::New("sha256 mismatch for " + artifact.URL);
  }
  auto file = download(ctx, artifact);
  if (!file) return file.error();
  // The candidate is removed whatever happens next; the replacement writes its own copy.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_candidate{*file};

  // The bytes read once here are both the ones whose signature is checked and the ones handed to
  // apply, so the file is not read again after verification.
  auto bytes = ReadFile(*file);
  if (!bytes) return bytes.error();
  auto sig = fetch(ctx, o_.HTTP, artifact.SigURL, kMaxSignatureBytes);
  if (!sig) return sig.error();
  if (VerifySignature(o_.Pub, *bytes, *sig)) {
    return Error::New("signature invalid for " + artifact.URL);
  }
  // Preflight runs only after the signature check passed, so only a signed candidate is started.
  if (Error err = preflight(ctx, *file, version)) return err;

  const fs::path backup = backupPath(o_.ExePath);
  // The attempt is recorded before the replacement, so a start after a crash mid-replacement finds
  // the target and counts it; the ErrUnproven test repeats readyToInstall inside the update.
  Error recorded = o_.Store->Update([&](State& s) -> Error {
    if (!s.TargetVersion.empty() && !s.Healthy) return ErrUnproven();
    s.TargetVersion = version;
    s.PreviousVersion = running;
    s.BackupPath = PathString(backup);
    s.BootAttempts = 0;
    s.Healthy = false;
    return {};
  });
  // ErrUnproven is returned unwrapped so callers can still match it; other failures are prefixed
  // with "update state".
  if (recorded) return recorded.Is(ErrUnproven()) ? recorded : recorded.Wrap("update state");

  const ReplaceResult replaced =
      o_.apply({.target = o_.ExePath, .content = *bytes, .sha256 = digest, .backup = backup});
  // A ReplaceResult that tests false means success, and the recorded target is left for the boot
  // count to prove.
  if (!replaced) return {};

  (void)o_.Store->Update([&](State& s) -> Error {
    if (s.TargetVersion != version) return ErrNoChange();
    s.TargetVersion.clear();
    return {};
  });
  // The messages are checked in order: executable missing and not restorable, restored from
  // backup, the replacement's own restore failing, then the plain failure.
  auto restored = restoreMissingExe(backup);
  const std::string& why = replaced.err.message();
  if (!restored) {
    return Error::New(Str("apply failed (", why, "), the agent binary is missing and restoring ",
                          PathString(backup), " failed (", restored.error().message(), ")"));
  }
  if (*restored) {
    return Error::New(
        Str("apply failed (", why, "), the agent binary was restored from ", PathString(backup)));
  }
  if (replaced.restore) {
    return Error::New(
        Str("apply failed (", why, ") and restoring failed (", replaced.restore.message(), ")"));
  }
  return replaced.err.Wrap("apply");
}

// An empty `exe` skips the replacement's leftovers; every error is ignored, so the call cannot
// fail.
void RemoveLeftovers(const fs::path& exe, const fs::path& tmp_dir) {
  if (!exe.empty()) removeReplaceLeftovers(exe);
  const fs::path dir = tmp_dir / "update";
  std::error_code ec;
  // symlink_status refuses a link standing in for "update", so nothing outside it is deleted; a
  // missing folder returns at once.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  // Iteration stops at the first error; each entry whose name starts with kCandidatePrefix is
  // removed, ".exe" candidates included.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (PathString(it->path().filename()).starts_with(kCandidatePrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Returns false when the executable exists or its look-up fails, and restores only on a definite
// not-found.
Result<bool> Applier::restoreMissingExe(const fs::path& backup) const {
  std::error_code ec;
  // Only "does not exist" counts as missing; a look-up that fails otherwise does not.
  if (fs::symlink_status(o_.ExePath, ec).type() != fs::file_type::not_found) return false;
  // A missing backup is reported as no_such_file_or_directory under "stat <backup>"; other look-up
  // failures keep their own code.
  if (fs::symlink_status(backup, ec).type() == fs::file_type::not_found || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return FileError("stat " + PathString(backup), ec);
  }
  // A rename is tried first, moving the backup into place; if it fails, the backup is copied
  // instead and stays where it was.
  if (!o_.rename(backup, o_.ExePath)) return true;
  if (Error err = copyFile(backup, o_.ExePath)) return err;
  return true;
}

}  // namespace larkspire::update
