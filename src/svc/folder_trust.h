// Folder trust for the Windows install: which principals may change the executable, the
// folders above it and the data directory, decided on facts read from the file system
// (owner, attributes, link count, access entries). Every decision lives here, on recorded
// facts; the reading and changing of files sits behind `TrustSystem`, one implementation
// for Windows and a fake for tests. The create-or-move-aside attempts are shared with Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace larkspire::svc {

inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kCreatorOwnerSID = "S-1-3-0";

// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER,
// GENERIC_ALL, GENERIC_WRITE: any one of them lets a principal change the object.
inline constexpr std::uint32_t kChangeMask = 0x500D0046;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;
inline constexpr std::uint8_t kAccessAllowedAce = 0;
inline constexpr std::uint8_t kAccessAllowedObjectAce = 5;
inline constexpr std::uint8_t kAccessAllowedCallbackAce = 9;
inline constexpr std::uint8_t kAccessAllowedCallbackObjectAce = 11;

// Owner Administrators; a protected list where only SYSTEM and Administrators have any
// access, inherited by everything created inside.
inline constexpr std::string_view kDataDirSDDL = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// One access entry, as read from an access list. SID is empty for the object types,
// whose principal is not read.
struct aceInfo {
  std::uint8_t Type = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Mask = 0;
  std::string SID;
};

// What the trust check needs to know of one file or folder.
struct fileFacts {
  std::string Owner;  // SID string
  std::uint32_t Attributes = 0;
  std::uint32_t Links = 1;
  bool NoDACL = false;  // a NULL access list: everyone has every right
  std::vector<aceInfo> ACEs;

  bool Folder() const { return (Attributes & kAttributeDirectory) != 0; }
};

// Windows paths: "/" counts as "\", trailing separators are dropped, components compare
// without regard to case. A path with an empty, "." or ".." component (a UNC path among
// them) gives nullopt.
std::optional<std::vector<std::string>> winParts(std::string_view path);
// How many components `path` has beyond `base`; nullopt unless it lies strictly below.
std::optional<std::size_t> winPrefix(std::string_view path, std::string_view base);
// `path`, its parent, ... up to and including `base`; empty when not strictly below it.
std::vector<std::string> winAncestors(std::string_view path, std::string_view base);

// Success when only SYSTEM, Administrators and TrustedInstaller (and CREATOR OWNER, on a
// folder) can change the object. `check_links` also refuses a file with hard links.
Error checkTrusted(const std::string& path, bool check_links, const fileFacts& facts);

// Returned (or wrapped) by TrustSystem::CreateFolder when the path already exists.
const Error& AlreadyExists();

enum class KnownFolder { ProgramFiles, ProgramFilesX86, ProgramData };

// A security descriptor built by the TrustSystem that made it; opaque here.
class Descriptor {
 public:
  virtual ~Descriptor() = default;
};

// A folder opened as itself, with rights to change its owner and access list; others may
// neither rename nor delete it while it is open.
class SecuredFolder {
 public:
  virtual ~SecuredFolder() = default;
  virtual Result<fileFacts> Facts() = 0;
  // Sets the descriptor's owner and access list, protected from inheritance.
  virtual Error SetSecurity(const Descriptor& descriptor) = 0;
};

// The file-system and security operations of the install checks. Errors name no path:
// the caller adds it.
class TrustSystem {
 public:
  virtual ~TrustSystem() = default;
  // The running executable, links resolved, absolute.
  virtual Result<std::string> ExecutablePath() = 0;
  virtual Result<std::string> KnownFolderPath(KnownFolder folder) = 0;
  virtual Result<std::string> Absolute(const std::string& path) = 0;
  // The facts of the object at `path` itself, never of a link's target.
  virtual Result<fileFacts> Inspect(const std::string& path) = 0;
  virtual Result<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view sddl) = 0;
  // Creates the folder carrying `descriptor`; AlreadyExists() when something is there.
  virtual Error CreateFolder(const std::string& path, const Descriptor& descriptor) = 0;
  virtual Result<std::unique_ptr<SecuredFolder>> OpenSecured(const std::string& path) = 0;
  // The names in a folder, in no particular order.
  virtual Result<std::vector<std::string>> List(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual SystemTime Now() = 0;
};

// "<path>: <cause>" around the system's facts.
Result<fileFacts> inspect(TrustSystem& sys, const std::string& path);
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

#ifdef _WIN32
// The running system's TrustSystem.
std::unique_ptr<TrustSystem> systemTrust();
#endif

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
