/*
 * Wraps the service control manager calls that the wrapper and the recovery and readiness hooks
 * share. openManager and openService return owned handles, and a missing service becomes the
 * not-installed error; queryState reads the current state. platformSetRecovery writes the
 * recoveryActions schedule into the registration, and platformWaitReady polls queryState until the
 * manager reports the service running. Both skip the manager at a prompt.
 */
#include "svc/scm_win32.h"

#include "base/text.h"
#include "svc/platform.h"
#include "svc/service.h"

namespace larkspire::svc {

namespace {

using namespace std::chrono_literals;

// This is the same name ConfigFor registers; both platform functions open the service by it.
constexpr char kName[] = "larkspire-agent";
// With 30 s and 50 ms, platformWaitReady queries the state at most about 600 times.
constexpr Duration kReadyLimit = 30s;
constexpr Duration kReadyPoll = 50ms;

}  // namespace

Result<ServiceHandle> openManager(DWORD access) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return Win32Error("open the service manager", ::GetLastError());
  return manager;
}

Result<ServiceHandle> openService(SC_HANDLE manager, const std::string& name, DWORD access) {
  ServiceHandle service(::OpenServiceW(manager, WideFromUTF8(name).c_str(), access));
  if (service) return service;
  const DWORD code = ::GetLastError();
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
    // WrapAs keeps ErrNotInstalled as the cause, so callers can recognise it, and carries the
    // Win32 code.
    return ErrNotInstalled().WrapAs(Str("service ", name, " is not installed"),
                                    static_cast<int>(code));
  }
  return Win32Error(Str("open service ", name), code);
}

Result<DWORD> queryState(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // The buffer holds exactly one SERVICE_STATUS_PROCESS; needed is not read afterwards.
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    return Win32Error("query the service status", ::GetLastError());
  }
  return status.dwCurrentState;
}

std::wstring eventLogKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + WideFromUTF8(name);
}

Error setupEventLogSource(HKEY root, const std::wstring& key_path) {
  // Words every failure the same way and keeps the registry status as the error code.
  auto fail = [](DWORD code) {
    return Error::WithCode(Str("SetupEventLogSource() failed: ", Win32Message(code)),
                           static_cast<int>(code));
  };
  UniqueKey key;
  DWORD disposition = 0;
  LSTATUS rc = ::RegCreateKeyExW(root, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, key.put(), &disposition);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  // An existing source is left untouched, values included, so repeating the setup succeeds without
  // rewriting anything.
  if (disposition == REG_OPENED_EXISTING_KEY) return {};
  static constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(kMessageFile), sizeof kMessageFile);
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  if (rc != ERROR_SUCCESS) {
    // Closes the handle first, then deletes the key this call has just created.
    key.reset();
    ::RegDeleteKeyW(root, key_path.c_str());  // not a half-made source
    return fail(static_cast<DWORD>(rc));
  }
  return {};
}

Error removeEventLogSource(HKEY root, const std::wstring& key_path) {
  const LSTATUS rc = ::RegDeleteKeyW(root, key_path.c_str());
  // A key that is already gone counts as removed, so uninstalling twice does not fail.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  return Error::WithCode(
      Str("RemoveEventLogSource() failed: ", Win32Message(static_cast<DWORD>(rc))),
      static_cast<int>(rc));
}

Error platformSetRecovery() {
  auto manager = openManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), kName, SERVICE_ALL_ACCESS);
  if (!service) return service.error();

  std::vector<SC_ACTION> actions;
  for (const RecoveryAction& a : recoveryActions()) {
    // Each entry becomes a restart with its delay in milliseconds: 5000ms gives 5000.
    actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(a.delay.count())});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  // The reset period is in seconds: kRecoveryReset gives 86400, one day.
  failure.dwResetPeriod = static_cast<DWORD>(kRecoveryReset.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!::ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Win32Error("set the failure actions", ::GetLastError());
  }
  // A stop with a non-zero exit code counts as a failure too (the agent ending unasked).
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  flag.fFailureActionsOnNonCrashFailures = TRUE;
  if (!::ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return Win32Error("set the failure actions flag", ::GetLastError());
  }
  return {};
}

Error platformRefreshRecovery() {
  if (Interactive()) return {};
  return platformSetRecovery();
}

Error platformWaitReady(const Context& ctx) {
  if (Interactive()) return {};
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), kName, SERVICE_QUERY_STATUS);
  if (!service) return service.error();
  // The limit is derived from the caller's context, so a stop request also ends the wait; EndLimit
  // releases the timeout on every return path.
  auto [limited, cancel] = WithTimeout(ctx, kReadyLimit);
  struct EndLimit {
    CancelFunc cancel;
    ~EndLimit() { cancel(); }
  } end_limit{cancel};
  for (;;) {
    auto state = queryState(service->get());
    if (!state) return state.error();
    if (*state == SERVICE_RUNNING) return {};
    // SleepFor returns false once the limited context ends, whether by timeout or by the caller's
    // cancellation, and that context's error is returned.
    if (!limited.SleepFor(kReadyPoll)) return limited.Err();
  }
}

}  // namespace larkspire::svc
