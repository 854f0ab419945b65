// Install-time checks: where the executable lies and the data directory's protection.
// The service runs with full rights, so `install` refuses an executable that anybody but
// the administrators could change, and creates the data directory private to them (or
// verifies and takes over an existing one, moving an unsafe one aside).
#pragma once

#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace larkspire::svc {

// Checks the running executable's place, makes the data directory safe, and returns the
// executable's resolved absolute path; refusals start with "refusing to install:".
// Windows: below Program Files, data directory directly inside ProgramData. Linux: the
// executable and every folder above it owned by root and writable by nobody else, data
// directory directly inside /var/lib, owned by root with mode 0700.
Result<std::string> prepareInstall(const std::string& data_dir);

// The data directory looked at without changing anything (diagnose): it must be one that
// install would keep rather than move aside. On Linux it must also already be root's
// alone (mode 0700) with everything inside it root's and not a link.
Error checkDataDir(const std::string& data_dir);

#ifndef _WIN32
// The Linux checks with their inputs passed in.
struct PosixInstallPlaces {
  std::string executable;  // resolved, absolute
  std::string data_parent = "/var/lib";
};
// The executable and every folder above it: owned by root, not a link, not writable by
// group or others.
Error checkRootChain(const std::string& executable);
// Creates `path` with mode 0700, or adopts an existing root-owned folder (mode tightened,
// content checked), or moves an unsafe one aside and tries again.
Error secureDataDirPosix(const std::string& path, SystemTime now, std::ostream& out);
Result<std::string> prepareInstallAt(const PosixInstallPlaces& places, const std::string& data_dir,
                                     SystemTime now, std::ostream& out);
#endif

}  // namespace larkspire::svc
