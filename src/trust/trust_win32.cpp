// The file-system and security calls of the trust checks, over the Win32 API.
// windows.h (through win32.h) first, in a block of its own so that sorting keeps it first.
#include "base/win32.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "base/text.h"
#include "trust/trust.h"

namespace larkspire::trust {

namespace {

// READ_CONTROL lets GetSecurityInfo read the owner and access list, and FILE_READ_ATTRIBUTES lets
// GetFileInformationByHandle read the attributes and link count; no other right is asked for.
constexpr DWORD kInspectAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;  // 0x00020080
// Full sharing means inspecting neither fails because another process has the object open nor
// blocks that process.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// WRITE_OWNER | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES, 0x000E0080
constexpr DWORD kResetAccess = WRITE_OWNER | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES;
// Without FILE_SHARE_DELETE: nobody renames or deletes the folder while it is reset.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The protected flag stops the parent folder's inheritable entries from flowing into the new
// access list, so only the descriptor's own entries apply.
constexpr SECURITY_INFORMATION kOwnerAndProtectedDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
    PROTECTED_DACL_SECURITY_INFORMATION;  // 0x80000005

// The system's message alone: the callers name the path. Missing files stay NotFound.
Error bare(DWORD code) {
  // Builds an error with no context text whose message is the system's text for `code`, keeping
  // `code` as its number.
  return Win32Error("", code).WrapAs(Win32Message(code), static_cast<int>(code));
}
// An error without a code (0) passes unchanged; otherwise its text is replaced by the system's
// message for that code, so an error with code 5 carries only the access-denied text and no path.
Error bare(const Error& err) {
  const int code = err.Code();
  return code != 0 ? err.WrapAs(Win32Message(static_cast<DWORD>(code)), code) : err;
}

// Renders a SID in the "S-1-5-18" form the trust constants use; the system allocates the text with
// LocalAlloc, and `text` frees it on return.
Result<std::string> sidString(PSID sid) {
  LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(sid, text.put())) return bare(::GetLastError());
  return NarrowUTF8(text.get());
}

// Reads the attributes, link count, owner and access entries (in list order) from a handle opened
// with READ_CONTROL and FILE_READ_ATTRIBUTES; the first failing call ends it with that call's
// system error.
Result<fileFacts> facts(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return bare(::GetLastError());
  fileFacts out;
  out.Attributes = info.dwFileAttributes;
  out.Links = info.nNumberOfLinks;

  LocalMemory<void> sd;
  // One call fetches owner and access list into a single self-relative descriptor owned by `sd`;
  // the owner and list pointers read from it below point into that buffer and are valid only while
  // `sd` lives.
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return bare(rc);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted)) return bare(::GetLastError());
  auto owner_text = sidString(owner);
  if (!owner_text) return owner_text.error();
  out.Owner = std::move(*owner_text);

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) {
    return bare(::GetLastError());
  }
  // A descriptor holding no access list at all is reported as an error, while NoDACL is kept for a
  // list that is present but NULL.
  if (!present) return bare(ERROR_OBJECT_NOT_FOUND);
  // A present but NULL list grants everyone every right, so the facts return with NoDACL set and
  // no entries.
  if (dacl == nullptr) {
    out.NoDACL = true;
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return bare(::GetLastError());
    // Every entry type has its mask right after the header; only the plain and callback
    // allowed entries have their SID right after the mask.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    aceInfo info{ace->Header.AceType, ace->Header.AceFlags, ace->Mask, {}};
    // Any other type keeps its type, flags and mask but an empty SID; a deny entry (type 1), for
    // one, is stored without a principal.
    if (info.Type == kAccessAllowedAce || info.Type == kAccessAllowedCallbackAce) {
      // SidStart is the first DWORD of the SID stored inline in the entry, so its address is the
      // SID itself.
      auto sid = sidString(const_cast<DWORD*>(&ace->SidStart));
      if (!sid) return sid.error();
      info.SID = std::move(*sid);
    }
    out.ACEs.push_back(std::move(info));
  }
  return out;
}

// Owns a descriptor allocated by ConvertStringSecurityDescriptorToSecurityDescriptorW and frees it
// with the object; CreateFolder and Win32Folder::SetSecurity read it through get().
class Win32Descriptor : public Descriptor {
 public:
  explicit Win32Descriptor(LocalMemory<void> sd) : sd_(std::move(sd)) {}
  PSECURITY_DESCRIPTOR get() const { return sd_.get(); }

 private:
  LocalMemory<void> sd_;
};

// Keeps the handle opened by OpenSecured; the share mode chosen there holds for as long as this
// object lives, so the folder cannot be renamed or deleted between Facts and SetSecurity.
class Win32Folder : public SecuredFolder {
 public:
  explicit Win32Folder(UniqueHandle h) : h_(std::move(h)) {}

  Result<fileFacts> Facts() override { return facts(h_.get()); }

  Error SetSecurity(const Descriptor& descriptor) override {
    // `descriptor` must come from Win32Trust::ParseDescriptor, since the cast is unchecked.
    const auto sd = static_cast<const Win32Descriptor&>(descriptor).get();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    // Only owner and access list are taken from the descriptor; group and SACL are passed as
    // nullptr to SetSecurityInfo and stay unchanged.
    if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      return bare(::GetLastError());
    }
    const DWORD rc = ::SetSecurityInfo(h_.get(), SE_FILE_OBJECT, kOwnerAndProtectedDacl, owner,
                                       nullptr, dacl, nullptr);
    return rc == ERROR_SUCCESS ? Error() : bare(rc);
  }

 private:
  UniqueHandle h_;
};

using UniqueFind = WinOwner<HANDLE, &::FindClose>;

// Holds no state: each call goes straight to the system, so one instance can serve any number of
// checks.
class Win32Trust : public TrustSystem {
 public:
  Result<std::string> ExecutablePath() override {
    std::wstring image(32768, L'\0');  // the longest path Windows has
    const DWORD n = ::GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size()));
    // GetModuleFileNameW returns the buffer size when it truncated, so n equal to the size counts
    // as a failure, just like 0.
    if (n == 0 || n >= image.size()) return bare(::GetLastError()).Wrap("executable path");
    image.resize(n);
    // Opened through its links, so that the name read back is the final one.
    UniqueHandle h(::CreateFileW(image.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Access 0 opens the file only for queries such as GetFinalPathNameByHandleW;
    // FILE_FLAG_BACKUP_SEMANTICS also lets the call open a folder.
    if (!h) return Win32Error("resolve " + NarrowUTF8(image), ::GetLastError());
    std::wstring final_path(32768, L'\0');
    const DWORD m = ::GetFinalPathNameByHandleW(
        h.get(), final_path.data(), static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
    // As with GetModuleFileNameW, a result at least as large as the buffer means the name did not
    // fit.
    if (m == 0 || m >= final_path.size()) {
      return Win32Error("resolve " + NarrowUTF8(image), ::GetLastError());
    }
    final_path.resize(m);
    // "\\?\C:\..." for a drive, "\\?\UNC\server\share\..." for a share.
    if (final_path.starts_with(L"\\\\?\\UNC\\")) {
      // Drops the eight characters of "\\?\UNC\" and restores "\\", so "\\?\UNC\srv\share\a.exe"
      // becomes "\\srv\share\a.exe".
      final_path = L"\\\\" + final_path.substr(8);
    } else if (final_path.starts_with(L"\\\\?\\")) {
      // "\\?\C:\Program Files\a.exe" becomes "C:\Program Files\a.exe".
      final_path = final_path.substr(4);
    }
    return NarrowUTF8(final_path);
  }

  Result<std::string> KnownFolderPath(KnownFolder folder) override {
    // ProgramData is the fallback for any value other than the two Program Files folders.
    const KNOWNFOLDERID& id = folder == KnownFolder::ProgramFiles      ? FOLDERID_ProgramFiles
                              : folder == KnownFolder::ProgramFilesX86 ? FOLDERID_ProgramFilesX86
                                                                       : FOLDERID_ProgramData;
    wchar_t* path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    // The string is converted before the result is checked and freed on every path, since
    // SHGetKnownFolderPath can hand back memory even when it fails; CoTaskMemFree accepts nullptr.
    std::string out = path != nullptr ? NarrowUTF8(path) : std::string();
    ::CoTaskMemFree(path);
    if (FAILED(hr)) return bare(static_cast<DWORD>(hr));
    return out;
  }

  Result<std::string> Absolute(const std::string& path) override {
    const std::wstring wide = WideFromUTF8(path);
    // The first call, with no buffer, returns the size needed including the terminator; the second
    // returns the length without it, so only n below need counts as success.
    const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return bare(::GetLastError()).Wrap("absolute path of " + path);
    std::wstring out(need, L'\0');
    const DWORD n = ::GetFullPathNameW(wide.c_str(), need, out.data(), nullptr);
    if (n == 0 || n >= need) return bare(::GetLastError()).Wrap("absolute path of " + path);
    out.resize(n);
    return NarrowUTF8(out);
  }

  Result<fileFacts> Inspect(const std::string& path) override {
    // Opened with kInspectAccess and full sharing; a failure of the helper is reduced to the
    // system message for its code.
    auto h = openNoFollow(WideFromUTF8(path), kInspectAccess, kShareAll);
    if (!h) return bare(h.error());
    return facts(h->get());
  }

  Result<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view sddl) override {
    LocalMemory<void> sd;
    // A malformed SDDL string fails here, before any folder is created or changed.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            WideFromUTF8(sddl).c_str(), SDDL_REVISION_1, sd.put(), nullptr)) {
      return bare(::GetLastError()).Wrap("security descriptor");
    }
    return std::unique_ptr<Descriptor>(new Win32Descriptor(std::move(sd)));
  }

  Error CreateFolder(const std::string& path, const Descriptor& descriptor) override {
    // The descriptor is applied at creation, so the folder never exists with inherited rights; the
    // handle is not inheritable, and `descriptor` must be a Win32Descriptor.
    SECURITY_ATTRIBUTES sa{sizeof(sa), static_cast<const Win32Descriptor&>(descriptor).get(),
                           FALSE};
    if (::CreateDirectoryW(WideFromUTF8(path).c_str(), &sa)) return {};
    const DWORD code = ::GetLastError();
    // Only ERROR_ALREADY_EXISTS maps to the AlreadyExists() sentinel, keeping the system message
    // and code; a missing parent folder or denied access comes back as a plain system error.
    if (code == ERROR_ALREADY_EXISTS) {
      return AlreadyExists().WrapAs(Win32Message(code), static_cast<int>(code));
    }
    return bare(code);
  }

  Result<std::unique_ptr<SecuredFolder>> OpenSecured(const std::string& path) override {
    // kResetAccess grants WRITE_OWNER and WRITE_DAC for SetSecurity, plus READ_CONTROL and
    // FILE_READ_ATTRIBUTES for Facts; leaving out FILE_SHARE_DELETE makes others' rename or delete
    // attempts fail while the handle is open.
    auto h = openNoFollow(WideFromUTF8(path), kResetAccess, kShareNoDelete);
    if (!h) return bare(h.error());
    return std::unique_ptr<SecuredFolder>(new Win32Folder(std::move(*h)));
  }

  Result<std::vector<std::string>> List(const std::string& path) override {
    WIN32_FIND_DATAW entry{};
    // FindExInfoBasic skips the short 8.3 names; the pattern "path\*" matches every entry, "." and
    // ".." included, and the loop drops those two.
    UniqueFind find(::FindFirstFileExW(WideFromUTF8(path + "\\*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0));
    if (!find) return bare(::GetLastError());
    std::vector<std::string> names;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(NarrowUTF8(name));
    } while (::FindNextFileW(find.get(), &entry));
    // The loop stops at the first FindNextFileW failure; only ERROR_NO_MORE_FILES means the
    // listing is complete, and any other code discards the names gathered so far.
    const DWORD code = ::GetLastError();
    if (code != ERROR_NO_MORE_FILES) return bare(code);
    return names;
  }

  Error Rename(const std::string& from, const std::string& to) override {
    // With flags 0 the move fails when `to` already exists and never copies across volumes.
    if (::MoveFileExW(WideFromUTF8(from).c_str(), WideFromUTF8(to).c_str(), 0)) return {};
    return bare(::GetLastError());
  }

  SystemTime Now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

// Each call returns a fresh, stateless Win32Trust.
std::unique_ptr<TrustSystem> systemTrust() { return std::make_unique<Win32Trust>(); }

}  // namespace larkspire::trust
