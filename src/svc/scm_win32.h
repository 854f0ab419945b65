// The service control manager calls shared by the wrapper and the recovery and readiness
// functions of this package: opening handles with the errors worded once, and reading a
// service's current state. Windows only.
#pragma once

#include "base/win32.h"

#include <string>

namespace larkspire::svc {

// The local service manager with `access`.
Result<ServiceHandle> openManager(DWORD access);

// The service `name` with `access`: "service <name> is not installed" (carrying
// ERROR_SERVICE_DOES_NOT_EXIST) when there is none.
Result<ServiceHandle> openService(SC_HANDLE manager, const std::string& name, DWORD access);

// The service's current state (SERVICE_RUNNING, ...).
Result<DWORD> queryState(SC_HANDLE service);

// The event-log source of the service `name`: the key under `root` at `key_path`, with
// EventCreate.exe as its message file and the error, warning and information types.
// An existing source is left as it is. Failures read "SetupEventLogSource() failed: ..."
// and "RemoveEventLogSource() failed: ..."; a source that is already gone is no failure.
Error setupEventLogSource(HKEY root, const std::wstring& key_path);
Error removeEventLogSource(HKEY root, const std::wstring& key_path);
std::wstring eventLogKey(const std::string& name);

}  // namespace larkspire::svc
