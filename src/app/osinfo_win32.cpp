#include <windows.h>

#include <string>

#include "app/osinfo.h"
#include "base/file.h"
#include "base/text.h"

namespace larkspire::app {

namespace {

Error WinError(std::string_view context, DWORD code) {
  return FileError(context, std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace

Result<std::string> osVersion() {
  // RtlGetVersion reports the real version; GetVersionEx is shimmed by the manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return WinError("ntdll.dll", ::GetLastError());
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return WinError("RtlGetVersion", ::GetLastError());
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) != 0) return Error::New("RtlGetVersion failed");
  return Str(info.dwMajorVersion, ".", info.dwMinorVersion, ".", info.dwBuildNumber);
}

Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return WinError("GetComputerNameExW", ::GetLastError());
  }
  buf.resize(size);
  return NarrowUTF8(buf);
}

Result<std::string> machineKey() {
  HKEY key = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return WinError("open registry key", static_cast<DWORD>(rc));
  wchar_t buf[128] = {};
  DWORD bytes = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  rc = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return WinError("read MachineGuid", static_cast<DWORD>(rc));
  if (type != REG_SZ) return Error::New("read MachineGuid: not a string");
  std::wstring value(buf, bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (value.empty()) return Error::New("read MachineGuid: empty");
  return NarrowUTF8(value);
}

}  // namespace larkspire::app
