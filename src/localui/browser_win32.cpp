#include <cerrno>

#include "base/file.h"
#include "base/win32.h"
#include "localui/open.h"

namespace larkspire::localui {

std::optional<std::vector<std::string>> browserCommand(
    const std::function<const char*(const char*)>&) {
  // Windows opens the file with the default browser, which then follows the redirect.
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  const std::string dir = n > 0 && n < MAX_PATH ? NarrowUTF8(std::wstring_view(system, n))
                                                : std::string("C:\\Windows\\System32");
  return std::vector<std::string>{dir + "\\rundll32.exe", "url.dll,FileProtocolHandler"};
}

bool accessDenied(const Error& err) {
  // Through the C runtime's errno (EACCES) or straight from the system.
  return err.Code() == EACCES || err.Code() == ERROR_ACCESS_DENIED;
}

}  // namespace larkspire::localui
