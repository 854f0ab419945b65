#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/win32.h"
#include "update/replace.h"

namespace larkspire::update {

namespace fs = std::filesystem;

Error writeNewExecutable(const fs::path& path, std::string_view content, const fs::path&) {
  // CREATE_NEW never opens what is there; the file takes the folder's access list, as the
  // executable beside it did.
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Win32Error("write " + PathString(path), ::GetLastError());
  Error err;
  for (std::string_view rest = content; !rest.empty() && !err;) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(h.get(), rest.data(), chunk, &written, nullptr)) {
      err = Win32Error("write " + PathString(path), ::GetLastError());
    } else {
      rest.remove_prefix(written);
    }
  }
  if (!err && !::FlushFileBuffers(h.get())) {
    err = Win32Error("flush " + PathString(path), ::GetLastError());
  }
  h.reset();
  if (err) ::DeleteFileW(path.c_str());
  return err;
}

namespace {

#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif
// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx, the one after FileDispositionInfoEx:
// mingw-w64's headers declare both only for a _WIN32_WINNT no build sets (0x0A000002).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::string renameContext(const fs::path& from, const fs::path& to) {
  return "rename " + PathString(from) + " to " + PathString(to);
}

class Win32FileOps : public FileOps {
 public:
  Error writeNew(const fs::path& path, std::string_view content, const fs::path& like) override {
    return writeNewExecutable(path, content, like);
  }

  Error remove(const fs::path& path) override {
    if (::DeleteFileW(path.c_str())) return {};
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return Win32Error("remove " + PathString(path), code);
  }

  Error link(const fs::path& from, const fs::path& to) override {
    // A second directory entry of the same file (NTFS only); the running program's file
    // may be linked like any other.
    if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return {};
    // FAT and network shares have no links: a copy keeps the old content as well.
    return copyFile(from, to);
  }

  Error replace(const fs::path& from, const fs::path& to) override {
    // A rename with POSIX semantics replaces a file that others hold open, in one step
    // (Windows 10 1607 and later, on NTFS). Older systems and other file systems refuse
    // the information class. Deleting a file whose image is mapped is refused; whether
    // dropping one name of a running image that keeps another is allowed, the system's
    // documentation does not say. Every such refusal is ErrReplaceRefused, and the caller
    // moves the target aside instead.
    UniqueHandle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Win32Error(renameContext(from, to), ::GetLastError());
    const std::wstring name = to.wstring();
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    info->FileName[name.size()] = L'\0';
    if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                     static_cast<DWORD>(buf.size()))) {
      return {};
    }
    const DWORD code = ::GetLastError();
    const Error err = Win32Error(renameContext(from, to), code);
    switch (code) {
      case ERROR_ACCESS_DENIED:
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
      case ERROR_SHARING_VIOLATION:
        return ErrReplaceRefused().WrapAs(err.message(), static_cast<int>(code));
      default: return err;
    }
  }

  Error rename(const fs::path& from, const fs::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return Win32Error(renameContext(from, to), ::GetLastError());
    }
    return {};
  }
};

}  // namespace

FileOps& systemFileOps() {
  static Win32FileOps ops;
  return ops;
}

Error renameFile(const fs::path& from, const fs::path& to) {
  // A running program's file can be renamed, which is what makes room for the new one.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Win32Error(renameContext(from, to), ::GetLastError());
  }
  return {};
}

}  // namespace larkspire::update
