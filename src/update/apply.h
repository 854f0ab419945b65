// Installing a release: the executable downloaded with its size limit, its digest and
// signature checked, a copy run once to prove that it starts and names the expected
// version, the attempt recorded in the update state, and the running executable replaced
// with the old one kept as its backup. Nothing on disk changes until every check passed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netx/http.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/replace.h"
#include "update/state.h"

namespace larkspire::update {

// Limits of the candidate's download and of its trial run.
inline constexpr Duration kDownloadLimit = std::chrono::seconds(1200);
inline constexpr Duration kPreflightLimit = std::chrono::seconds(15);

// The backup of the previous executable: its path with ".previous" appended.
std::filesystem::path backupPath(const std::filesystem::path& exe);

// What installs a chosen artifact.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Error Install(const Context& ctx, const Artifact& artifact, const std::string& version,
                        const std::string& running) = 0;
};

// A program's output and how its run ended.
struct RunOutput {
  std::string output;
  Error err;  // start failure, non-zero exit or time-out
};

// Runs `path` with the single argument "version" within kPreflightLimit on `clock`.
RunOutput RunVersion(const Context& ctx, const std::filesystem::path& path,
                     const Clock& clock = Clock::Real());

// True when the output's first line is "larkspire-agent <version> ...".
bool versionMatches(std::string_view output, std::string_view version);

// Makes sure `path` is a plain folder private to this account: created if missing; a link
// or anything else is "%s is not a plain directory".
Error privateDir(const std::filesystem::path& path);

struct ApplierOptions {
  netx::Client HTTP;  // the update download client
  SigningKey Pub;
  std::filesystem::path ExePath;
  std::filesystem::path TmpDir;
  update::Store* Store = nullptr;
  // Runs a candidate; empty: RunVersion.
  std::function<RunOutput(const Context&, const std::filesystem::path&)> Preflight;
  // Replaces the executable; empty: ReplaceExecutable.
  std::function<ReplaceResult(const Replacement&)> apply;
  // Renames a file; empty: renameFile.
  std::function<Error(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // The download's time limit runs on it.
  const Clock* clock = &Clock::Real();
};

class Applier : public Installer {
 public:
  explicit Applier(ApplierOptions options);

  // Messages, besides the download's: ErrNoKey, "the last applied update has not proven
  // healthy yet, refusing to install over it", "update state: %w", "sha256 mismatch for
  // %s", "signature invalid for %s", "new binary failed preflight: %v %q", and after a
  // failed replacement "apply failed (%v), the agent binary is missing and restoring %s
  // failed (%v)", "apply failed (%v), the agent binary was restored from %s", "apply
  // failed (%v) and restoring failed (%v)" or "apply: %w".
  Error Install(const Context& ctx, const Artifact& artifact, const std::string& version,
                const std::string& running) override;

  Error readyToInstall() const;
  // Puts the backup back when the executable is gone; true when it did.
  Result<bool> restoreMissingExe(const std::filesystem::path& backup) const;

 private:
  // Runs the downloaded candidate at `file` (removed afterwards in every case).
  Error preflight(const Context& ctx, const std::filesystem::path& file,
                  const std::string& version);
  Result<std::filesystem::path> download(const Context& ctx, const Artifact& artifact);

  ApplierOptions o_;
};

// Removes what an installation ended by a crash or a power cut left: candidates in
// "update" under `tmp_dir`, and the replacement's hidden files beside `exe` (when known).
// Only for a process that holds the agent's lock: another one's installation may be
// under way.
void RemoveLeftovers(const std::filesystem::path& exe, const std::filesystem::path& tmp_dir);

// "the last applied update has not proven healthy yet, refusing to install over it"
const Error& ErrUnproven();

}  // namespace larkspire::update
