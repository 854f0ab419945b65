/*
 * These are the Windows versions of the system-specific helpers. Codes are Win32 error codes
 * passed to Win32Error, except for _wfopen failures, which set errno. WriteFileAtomic creates the
 * .tmp file unshared, writes it in chunks, flushes and closes it, then moves it over the target
 * with write-through.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/win32.h"

namespace larkspire {

Error SystemError(std::string_view context, int code) {
  return Win32Error(context, static_cast<DWORD>(code));
}

Error LastFileError(std::string_view context) { return Win32Error(context, ::GetLastError()); }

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
  UniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return LastFileError("open " + name);
  // fail reads GetLastError before closing the handle and deleting the file, since either call may
  // change the last error.
  auto fail = [&](std::string_view what) {
    Error err = LastFileError(std::string(what) + " " + name);
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return err;
  };
  for (size_t off = 0; off < data.size();) {
    // WriteFile takes a DWORD count, so each call is capped at 1u << 30 bytes (1 GiB). For
    // example, 3 GiB of data takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h.get(), data.data() + off, chunk, &written, nullptr)) return fail("write");
    off += written;
  }
  if (!::FlushFileBuffers(h.get())) return fail("sync");
  // The handle is closed before the move. The file was opened without sharing, so the open handle
  // would stand in the way of the rename.
  h.reset();
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename");
  }
  return {};
}

}  // namespace larkspire
