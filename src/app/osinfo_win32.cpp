/*
 * Gathers the system facts on Windows: the version from RtlGetVersion, looked up in ntdll, the
 * physical DNS host name, and MachineGuid from the registry, each turned into UTF-8.
 */
#include <string>

#include "app/osinfo.h"
#include "base/text.h"
#include "base/win32.h"

namespace larkspire::app {

Result<std::string> osVersion() {
  // RtlGetVersion reports the real version; GetVersionEx is shimmed by the manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // GetModuleHandleW only finds a module that is already loaded and adds no reference to it, so
  // nothing has to be freed.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return Win32Error("ntdll.dll", ::GetLastError());
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return Win32Error("RtlGetVersion", ::GetLastError());
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // A nonzero status means failure, and the version fields are read only after a zero return.
  if (fn(&info) != 0) return Error::New("RtlGetVersion failed");
  return Str(info.dwMajorVersion, ".", info.dwMinorVersion, ".", info.dwBuildNumber);
}

Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return Win32Error("GetComputerNameExW", ::GetLastError());
  }
  buf.resize(size);
  return NarrowUTF8(buf);
}

Result<std::string> machineKey() {
  UniqueKey key;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc != ERROR_SUCCESS) return Win32Error("open registry key", static_cast<DWORD>(rc));
  wchar_t buf[128] = {};
  // One wchar_t is held back so the value stays terminated even when the registry stored it
  // without a terminator.
  DWORD bytes = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  rc = ::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                          &bytes);
  key.reset();
  if (rc != ERROR_SUCCESS) return Win32Error("read MachineGuid", static_cast<DWORD>(rc));
  if (type != REG_SZ) return Error::New("read MachineGuid: not a string");
  // The byte count may include stored terminators. They are stripped so that a value made only of
  // zeros counts as empty.
  std::wstring value(buf, bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (value.empty()) return Error::New("read MachineGuid: empty");
  return NarrowUTF8(value);
}

}  // namespace larkspire::app
