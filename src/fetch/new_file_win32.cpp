#include <algorithm>

#include "base/file.h"
#include "base/win32.h"
#include "fetch/new_file.h"

namespace larkspire::fetch {

Result<NewFile> NewFile::Create(const std::filesystem::path& path) {
  // CREATE_NEW never opens what is already there. The data directory's access list makes
  // the file private to SYSTEM and Administrators; the file inherits it. Readers (the PDF
  // printer) may open it while it is open here; deleting it needs it closed first.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    Error err = Win32Error("open " + PathString(path), code);
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return ErrFileExists().WrapAs(err.message(), err.Code());
    }
    return err;
  }
  return NewFile(path, reinterpret_cast<intptr_t>(h));
}

Error NewFile::Write(std::string_view data) {
  if (handle_ == -1) return Error::New("write " + PathString(path_) + ": file is closed");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return LastFileError("write " + PathString(path_));
    }
    data.remove_prefix(written);
  }
  return {};
}

Error NewFile::Close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!::CloseHandle(h)) return LastFileError("close " + PathString(path_));
  return {};
}

}  // namespace larkspire::fetch
