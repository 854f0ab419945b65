// The install's checks on Windows, over the trust rules of trust/trust.h: the executable's
// place and the folders above it, and the data directory, created with its protected
// access list, adopted when it is safe, or moved aside. The create-or-move-aside attempts
// are shared with Linux.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "trust/trust.h"

namespace larkspire::svc {

using trust::AlreadyExists;
using trust::checkTrusted;
using trust::Descriptor;
using trust::fileFacts;
using trust::inspect;
using trust::KnownFolder;
using trust::TrustSystem;

// Owner Administrators; a protected list where only SYSTEM and Administrators have any
// access, inherited by everything created inside.
inline constexpr std::string_view kDataDirSDDL = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error adoptable(TrustSystem& sys, const std::string& path);
Error resetDataDir(TrustSystem& sys, const std::string& path, const Descriptor& descriptor);
Error secureDataDir(TrustSystem& sys, const std::string& path, std::ostream& out);
// The data directory made absolute, or the refusal when it is not directly inside
// ProgramData.
Result<std::string> placeDataDir(TrustSystem& sys, const std::string& data_dir);
// The whole install check: the executable's place and chain, then the data directory.
// Returns the executable's path. Lines for the administrator go to `out`.
Result<std::string> prepareInstallOn(TrustSystem& sys, const std::string& data_dir,
                                     std::ostream& out);

// What one platform does at each step of making the data directory safe.
struct DataDirSteps {
  std::function<Error()> create;     // AlreadyExists() when something is at the path
  std::function<Error()> adoptable;  // success when the existing object may be kept
  std::function<Error()> reset;      // takes over the adoptable object
  std::function<Error(const std::string& to)> move_aside;
  std::function<SystemTime()> now;
};

// Creates the data directory, adopts a safe existing one, or moves an unsafe one aside
// (to "<path>.untrusted-<seconds since 1970>", saying so on `out`) and tries again, at most
// three times: another program could keep recreating it.
Error secureWithAttempts(const std::string& path, const DataDirSteps& steps, std::ostream& out);

}  // namespace larkspire::svc
