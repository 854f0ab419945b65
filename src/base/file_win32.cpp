#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"

namespace larkspire {

std::string NarrowUTF8(std::wstring_view w) {
  if (w.empty()) return "";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

Error LastFileError(std::string_view context) {
  return FileError(context, std::error_code(static_cast<int>(::GetLastError()),
                                            std::system_category()));
}

Result<std::FILE*> OpenAppendPrivate(const fs::path& path) {
  // The data directory's access list keeps the file private; the file inherits it.
  std::FILE* f = ::_wfopen(path.c_str(), L"ab");
  if (f == nullptr) {
    return FileError("open " + PathString(path), std::error_code(errno, std::generic_category()));
  }
  return f;
}

Error WriteFileAtomic(const fs::path& path, std::string_view data) {
  const fs::path tmp = fs::path(path).concat(".tmp");
  const std::string name = PathString(tmp);
  // The data directory's access list makes new files private to SYSTEM and
  // Administrators; the file inherits it.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastFileError("open " + name);
  auto fail = [&](std::string_view what) {
    Error err = LastFileError(std::string(what) + " " + name);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return err;
  };
  for (size_t off = 0; off < data.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &written, nullptr)) return fail("write");
    off += written;
  }
  if (!::FlushFileBuffers(h)) return fail("sync");
  ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename");
  }
  return {};
}

}  // namespace larkspire
