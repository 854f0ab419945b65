// Who can change a file on Windows: the facts the system records (owner, attributes, link
// count, access entries) and the one set of rules that decides on them, used wherever a
// program or folder must be changeable only by SYSTEM, Administrators and TrustedInstaller
// (the service's install, the PDF program it runs as LocalSystem). The reading and changing
// of files sits behind `TrustSystem`: one implementation for Windows, a fake for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace larkspire::trust {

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
// The parts joined with "\\".
std::string winJoin(const std::vector<std::string>& parts);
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

// The file-system and security operations of the trust and install checks. Errors name no path:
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
// `path`, its folder, ... up to and including the Program Files folder (or its x86
// sibling) that holds it. A path in neither gives "<path> is not under <Program Files>",
// which Is NotUnderProgramFiles().
Result<std::vector<std::string>> programChain(TrustSystem& sys, const std::string& path);
const Error& NotUnderProgramFiles();

// Success when every object of a chain (as programChain gives it) passes checkTrusted;
// `check_links` also refuses hard links on its first, the program. The error names the
// object at fault.
Error checkChain(TrustSystem& sys, const std::vector<std::string>& chain, bool check_links);
// checkChain of the program's chain, hard links refused: a program that runs as
// LocalSystem.
Error checkProgram(TrustSystem& sys, const std::string& path);

#ifdef _WIN32
// The running system's TrustSystem.
std::unique_ptr<TrustSystem> systemTrust();
#endif

}  // namespace larkspire::trust
