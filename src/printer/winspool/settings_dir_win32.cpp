// The Windows side: every entry is opened with FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic
// link or junction is opened (and deleted) as itself; a folder is listed through its open
// handle, and an entry is deleted by marking its own handle, never by a path that could be
// resolved again.
#include "base/win32.h"

#include <sddl.h>

#include <vector>

#include "printer/winspool/settings_dir.h"

namespace larkspire::printer::winspool {
namespace {

// Full access for LocalSystem and Administrators, inherited by everything below, with no
// entries inherited from the data directory; owned by Administrators.
constexpr wchar_t kProtectedSDDL[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct opened {
  UniqueHandle handle;
  DWORD attributes = 0;
};

// The entry itself, with its attributes, for reading (and `extra` rights besides).
Result<opened> openItself(const std::string& path, DWORD extra) {
  auto h = openNoFollow(WideFromUTF8(path), extra | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ);
  if (!h) return h.error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h->get(), &info)) {
    return Win32Error("open " + path, ::GetLastError());
  }
  return opened{std::move(*h), info.dwFileAttributes};
}

class win32Entry : public openEntry {
 public:
  win32Entry(std::string path, opened entry) : path_(std::move(path)), entry_(std::move(entry)) {}

  bool folder() const override {
    return (entry_.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (entry_.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }

  Result<std::vector<std::string>> list() override {
    std::vector<std::string> names;
    // FILE_ID_BOTH_DIR_INFO records hold 64-bit fields.
    std::vector<LONGLONG> buf(8192);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(entry_.handle.get(), kind, buf.data(),
                                          static_cast<DWORD>(buf.size() * sizeof(LONGLONG)))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) return names;
        return Win32Error("list " + path_, code);
      }
      kind = FileIdBothDirectoryInfo;
      const auto* at = reinterpret_cast<const BYTE*>(buf.data());
      for (;;) {
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.push_back(NarrowUTF8(name));
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
  }

  Error close() override {
    if (!entry_.handle) return {};
    if (!::CloseHandle(entry_.handle.release()))
      return Win32Error("close " + path_, ::GetLastError());
    return {};
  }

 private:
  const std::string path_;
  opened entry_;
};

// Marks the open entry for deletion. With POSIX semantics its name goes when this handle
// closes, even while another program (a virus scanner, an indexer) still holds the file
// open; a plain delete would leave the name until the last handle closed, and with it a
// folder that cannot be removed. Windows before 10 version 1607, and file systems without
// POSIX deletes, refuse that form: then the plain one.
//
// FileDispositionInfoEx and FILE_DISPOSITION_INFO_EX, as winbase.h and minwinbase.h define
// them, which show them only to programs that require that version of Windows.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct dispositionInfoEx {
  DWORD Flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;

Error markDeleted(HANDLE h, const std::string& path) {
  dispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics};
  if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix)) return {};
  const DWORD code = ::GetLastError();
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
      code != ERROR_INVALID_FUNCTION) {
    return Win32Error("delete " + path, code);
  }
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return {};
  return Win32Error("delete " + path, ::GetLastError());
}

class win32TreeFS : public treeFS {
 public:
  Result<std::unique_ptr<openEntry>> openNoFollow(const std::string& path) override {
    auto entry = openItself(path, 0);
    if (!entry) return entry.error();
    return std::unique_ptr<openEntry>(std::make_unique<win32Entry>(path, std::move(*entry)));
  }

  Error remove(const std::string& path) override {
    auto entry = openItself(path, DELETE);
    if (!entry) return entry.error();
    return markDeleted(entry->handle.get(), path);
  }

  Error createProtected(const std::string& path) override {
    LocalMemory<void> sd;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedSDDL, SDDL_REVISION_1,
                                                                sd.put(), nullptr)) {
      return Win32Error("security descriptor", ::GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    if (!::CreateDirectoryW(WideFromUTF8(path).c_str(), &sa)) {
      return Win32Error("create " + path, ::GetLastError());
    }
    return {};
  }

  bool notExist(const Error& err) const override {
    return err.Code() == ERROR_FILE_NOT_FOUND || err.Code() == ERROR_PATH_NOT_FOUND;
  }
};

}  // namespace

treeFS& systemTreeFS() {
  static win32TreeFS fs;
  return fs;
}

}  // namespace larkspire::printer::winspool
