#include <algorithm>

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

Error renameFile(const fs::path& from, const fs::path& to) {
  // A running program's file can be renamed, which is what makes room for the new one.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Win32Error("rename " + PathString(from) + " to " + PathString(to), ::GetLastError());
  }
  return {};
}

}  // namespace larkspire::update
