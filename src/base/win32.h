// Windows helpers for the *_win32.cpp files: handles that close themselves, errors from
// Windows error codes with the system's own text, and the UTF-8/UTF-16 conversions at
// the API boundary. Windows only: platform-neutral code never includes this header.
// Include <winsock2.h> before it where sockets are needed.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace larkspire {

// Owns a value that Close(value) releases: a handle, key or buffer of the Windows API.
// Move-only. Null counts as empty, and for HANDLE so does INVALID_HANDLE_VALUE, since
// the API returns either for "no handle" depending on the call.
template <class T, auto Close>
class WinOwner {
 public:
  WinOwner() = default;
  explicit WinOwner(T value) : value_(value) {}
  ~WinOwner() { reset(); }
  WinOwner(WinOwner&& other) noexcept : value_(other.release()) {}
  WinOwner& operator=(WinOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  WinOwner(const WinOwner&) = delete;
  WinOwner& operator=(const WinOwner&) = delete;

  T get() const { return value_; }
  explicit operator bool() const { return !empty(value_); }

  // Gives up ownership without closing.
  T release() { return std::exchange(value_, T{}); }
  // Closes the value held (if any) and takes `value`.
  void reset(T value = T{}) {
    T old = std::exchange(value_, value);
    if (!empty(old)) Close(old);
  }
  // For out-parameters: closes the value held and returns where the new one goes.
  T* put() {
    reset();
    return &value_;
  }

 private:
  static bool empty(T v) {
    if constexpr (std::is_same_v<T, HANDLE>) {
      return v == nullptr || v == INVALID_HANDLE_VALUE;
    } else {
      return v == T{};
    }
  }
  T value_{};
};

// A kernel object handle closed with CloseHandle.
using UniqueHandle = WinOwner<HANDLE, &::CloseHandle>;
// A registry key closed with RegCloseKey.
using UniqueKey = WinOwner<HKEY, &::RegCloseKey>;
namespace detail {
template <class T>
void localFree(T* p) {
  ::LocalFree(p);
}
}  // namespace detail
// A service manager or service handle closed with CloseServiceHandle.
using ServiceHandle = WinOwner<SC_HANDLE, &::CloseServiceHandle>;
// Memory that the system allocated for the caller and LocalFree releases.
template <class T>
using LocalMemory = WinOwner<T*, &detail::localFree<T>>;

// The system's one-line message for a Windows (or Winsock) error code, without the final
// period, as the C++ library words these codes.
std::string Win32Message(DWORD code);

// "context: <the system's message for code>", carrying the code (Error::Code). A missing
// file, folder or key (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND and the other codes the
// C++ library counts as no_such_file_or_directory) is also errors::NotFound(). Every
// Windows error code becomes text here.
Error Win32Error(std::string_view context, DWORD code);

// The exit status of a process that has ended, from a handle with query rights;
// "exit status: <cause>" when it cannot be read (never a made-up 0).
Result<int> ExitCode(HANDLE process);

// UTF-16 text from the Windows API as UTF-8, and back. Invalid input (unpaired
// surrogates, malformed UTF-8) becomes U+FFFD; neither throws.
std::string NarrowUTF8(std::wstring_view wide);
std::wstring WideFromUTF8(std::string_view utf8);

// Opens the file or folder at `path` itself, never the target of a link or junction
// (FILE_FLAG_OPEN_REPARSE_POINT; FILE_FLAG_BACKUP_SEMANTICS so folders open too). The
// error is "open <path>: <cause>".
Result<UniqueHandle> openNoFollow(const std::wstring& path, DWORD access, DWORD share);

// The running executable's path as the system reports it, before links are resolved.
Result<std::wstring> modulePath();

// The file name of the program that started this process ("explorer.exe"), or empty when
// it cannot be found (it has ended, or the process list is not readable).
std::wstring parentProcessName();

}  // namespace larkspire
