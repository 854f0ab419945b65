// The wrapper over the Windows service control manager. Under the manager, Run hands the
// process's main thread to the manager's dispatcher; the service's own thread runs a
// ServiceSession, which answers the start request with Start of the program and the stop,
// shutdown and preshutdown requests with Stop, reporting check-points while it stops.
#include "base/win32.h"

#include <atomic>

#include "base/text.h"
#include "svc/command_line.h"
#include "svc/program.h"
#include "svc/scm_win32.h"
#include "svc/service.h"
#include "svc/session.h"

namespace larkspire::svc {

namespace {

using namespace std::chrono_literals;

static_assert(ServiceSession::kStopWaitHint > Program::kStopWait);
// How long the manager waits for the stop at shutdown before it goes on (the default
// is 10 s on current Windows, exactly the program's own limit).
constexpr DWORD kPreshutdownTimeoutMs = 15000;
static_assert(std::chrono::milliseconds(kPreshutdownTimeoutMs) > Program::kStopWait);
// How long Stop polls for the stopped state before it gives up.
constexpr Duration kStopPoll = 100ms;
constexpr Duration kStopLimit = 2min;

// Set once the manager has handed this process its service: from then on the process
// runs under the manager, whatever its parent looked like.
std::atomic<bool> g_under_manager{false};

class WinService;
// The one service this process runs under the dispatcher; set by Run before the
// dispatcher starts and read by its callbacks.
std::atomic<WinService*> g_dispatched{nullptr};

class WinService : public Service, public StatusReporter {
 public:
  WinService(ServiceConfig config, Runnable* program)
      : config_(std::move(config)), program_(program) {}

  Error Run(const InterruptScope& interrupt) override;
  Error Install() override;
  Error Reconfigure() override;
  Error Uninstall() override;
  Error Start() override;
  Error Stop() override;
  Result<State> Status() override;

 private:
  static void WINAPI serviceMain(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI onControl(DWORD control, DWORD type, LPVOID data, LPVOID self);
  Result<bool> dispatch();
  void runService();
  void Report(const StatusReport& report) override;
  Result<std::wstring> commandLineOf() const;
  Error configure(SC_HANDLE service, DWORD start);

  const ServiceConfig config_;
  Runnable* const program_;
  // Made by the service thread before it registers the control handler, which reaches
  // it only through this pointer; lives until the dispatcher has returned.
  std::unique_ptr<ServiceSession> session_;
  // What the dispatched service hands back to Run; written by the service thread before
  // it reports stopped, read by Run after the dispatcher returned.
  Error result_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
};

Error WinService::Run(const InterruptScope& interrupt) {
  if (program_ == nullptr) return Error::New("no program to run");
  Error err = RunLaunched(*program_, LaunchFromParent(NarrowUTF8(parentProcessName())), interrupt,
                          [this] { return dispatch(); });
  if (session_ && session_->Abandoned()) {
    // Tasks of the agent still run: returning through main's destructors under them
    // could crash a process whose stop has already been reported as clean.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return err;
}

// True once the manager has run the service to its end; false when there is no manager
// to talk to (the process was not started as a service).
Result<bool> WinService::dispatch() {
  g_dispatched = this;
  std::wstring name = WideFromUTF8(config_.Name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WinService::serviceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
  g_dispatched = nullptr;
  if (ok) {
    if (result_) return result_;
    return true;
  }
  if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
  return Win32Error("run as a service", code);
}

void WINAPI WinService::serviceMain(DWORD, LPWSTR*) {
  if (WinService* self = g_dispatched.load()) self->runService();
}

ServiceControl controlOf(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return ServiceControl::Stop;
    case SERVICE_CONTROL_SHUTDOWN: return ServiceControl::Shutdown;
    case SERVICE_CONTROL_PRESHUTDOWN: return ServiceControl::Preshutdown;
    case SERVICE_CONTROL_INTERROGATE: return ServiceControl::Interrogate;
    default: return ServiceControl::Other;
  }
}

DWORD WINAPI WinService::onControl(DWORD control, DWORD, LPVOID, LPVOID self) {
  ServiceSession* session = static_cast<WinService*>(self)->session_.get();
  return session != nullptr && session->OnControl(controlOf(control)) ? NO_ERROR
                                                                      : ERROR_CALL_NOT_IMPLEMENTED;
}

void WinService::Report(const StatusReport& r) {
  static constexpr DWORD kStates[] = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                      SERVICE_STOPPED};
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = kStates[static_cast<int>(r.phase)];
  // Shutdown comes as preshutdown where Windows has it (with the time set at install),
  // as shutdown elsewhere; never both, since the service has stopped after the first.
  status.dwControlsAccepted =
      r.phase == Phase::Running
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
          : 0;
  status.dwWin32ExitCode = r.specific_exit != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = r.specific_exit;
  status.dwCheckPoint = r.checkpoint;
  status.dwWaitHint = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(r.wait_hint).count());
  ::SetServiceStatus(status_, &status);
}

void WinService::runService() {
  g_under_manager = true;
  session_ = std::make_unique<ServiceSession>(*program_, *this);
  std::wstring name = WideFromUTF8(config_.Name);
  status_ = ::RegisterServiceCtrlHandlerExW(name.c_str(), &WinService::onControl, this);
  if (status_ == nullptr) {
    result_ = Win32Error("register the service control handler", ::GetLastError());
    return;
  }
  result_ = session_->Run();
}

DWORD startType(const ServiceConfig& config) {
  for (const auto& [key, value] : config.Options) {
    if (key != "StartType") continue;
    if (value == "manual") return SERVICE_DEMAND_START;
    if (value == "disabled") return SERVICE_DISABLED;
  }
  return SERVICE_AUTO_START;
}

bool delayedStart(const ServiceConfig& config) {
  for (const auto& [key, value] : config.Options) {
    if (key == "DelayedAutoStart") return value == "true";
  }
  return false;
}

// Each name NUL-terminated, then one more NUL: two NULs alone mean none.
std::wstring dependencyList(const ServiceConfig& config) {
  std::wstring list;
  for (const std::string& d : config.Dependencies) {
    list += WideFromUTF8(d);
    list += L'\0';
  }
  list += L'\0';
  return list;
}

Error WinService::Install() {
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return manager.error();
  if (openService(manager->get(), config_.Name, SERVICE_QUERY_STATUS)) {
    return Error::New(Str("service ", config_.Name, " already exists"));
  }
  auto command = commandLineOf();
  if (!command) return command.error();
  const std::wstring dependencies = dependencyList(config_);
  const DWORD start = startType(config_);
  ServiceHandle service(::CreateServiceW(
      manager->get(), WideFromUTF8(config_.Name).c_str(), WideFromUTF8(config_.DisplayName).c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, command->c_str(),
      nullptr, nullptr, dependencies.c_str(), nullptr /* LocalSystem */, nullptr));
  if (!service) return Win32Error(Str("create service ", config_.Name), ::GetLastError());
  if (Error err = configure(service.get(), start)) {
    // Not a half-made registration.
    ::DeleteService(service.get());
    return err;
  }
  return {};
}

Error WinService::Reconfigure() {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), config_.Name, SERVICE_CHANGE_CONFIG);
  if (!service) return service.error();
  auto command = commandLineOf();
  if (!command) return command.error();
  const std::wstring dependencies = dependencyList(config_);
  const DWORD start = startType(config_);
  // Everything a new registration would get, the account included: an older one may
  // still name a dependency that is no longer wanted (an empty list clears it).
  if (!::ChangeServiceConfigW(service->get(), SERVICE_WIN32_OWN_PROCESS, start,
                              SERVICE_ERROR_NORMAL, command->c_str(), nullptr, nullptr,
                              dependencies.c_str(), L"LocalSystem", L"",
                              WideFromUTF8(config_.DisplayName).c_str())) {
    return Win32Error(Str("change service ", config_.Name), ::GetLastError());
  }
  return configure(service->get(), start);
}

// The executable and its arguments as the manager starts them.
Result<std::wstring> WinService::commandLineOf() const {
  std::string exe = config_.Executable;
  if (exe.empty()) {
    auto running = modulePath();
    if (!running) return running.error();
    exe = NarrowUTF8(*running);
  }
  return WideFromUTF8(commandLine(exe, config_.Arguments));
}

// The settings beyond the main record, shared by a new and a changed registration.
Error WinService::configure(SC_HANDLE service, DWORD start) {
  std::wstring description = WideFromUTF8(config_.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return Win32Error("set the service description", ::GetLastError());
  }
  // A system without one of these levels (ERROR_INVALID_LEVEL) still runs the service:
  // without delayed start it starts earlier at boot, without preshutdown it stops at the
  // shutdown notification.
  SERVICE_DELAYED_AUTO_START_INFO delayed{start == SERVICE_AUTO_START && delayedStart(config_)};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_INVALID_LEVEL) return Win32Error("set the delayed automatic start", code);
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_INVALID_LEVEL) return Win32Error("set the preshutdown time", code);
  }
  return setupEventLogSource(HKEY_LOCAL_MACHINE, eventLogKey(config_.Name));
}

Error WinService::Uninstall() {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), config_.Name, DELETE);
  if (!service) return service.error();
  if (!::DeleteService(service->get())) {
    return Win32Error(Str("delete service ", config_.Name), ::GetLastError());
  }
  return removeEventLogSource(HKEY_LOCAL_MACHINE, eventLogKey(config_.Name));
}

Error WinService::Start() {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), config_.Name, SERVICE_START);
  if (!service) return service.error();
  if (!::StartServiceW(service->get(), 0, nullptr)) {
    return Win32Error(Str("start service ", config_.Name), ::GetLastError());
  }
  return {};
}

Error WinService::Stop() {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), config_.Name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return service.error();
  SERVICE_STATUS status{};
  if (!::ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) {
    return Win32Error(Str("stop service ", config_.Name), ::GetLastError());
  }
  const SteadyTime give_up = Clock::Real().Monotonic() + kStopLimit;
  for (;;) {
    auto state = queryState(service->get());
    if (!state) return state.error();
    if (*state == SERVICE_STOPPED) return {};
    if (Clock::Real().Monotonic() >= give_up) {
      return Error::New(
          Str("service ", config_.Name, " did not stop within ", FormatDuration(kStopLimit)));
    }
    Clock::Real().Sleep(Context::Background(), kStopPoll);
  }
}

Result<State> WinService::Status() {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = openService(manager->get(), config_.Name, SERVICE_QUERY_STATUS);
  if (!service) {
    if (service.error().Code() == ERROR_SERVICE_DOES_NOT_EXIST) return State::NotInstalled;
    return service.error();
  }
  auto state = queryState(service->get());
  if (!state) return state.error();
  switch (*state) {
    case SERVICE_START_PENDING:
    case SERVICE_RUNNING: return State::Running;
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING:
    case SERVICE_CONTINUE_PENDING:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_PAUSED: return State::Stopped;
    default: return State::Unknown;
  }
}

}  // namespace

Result<std::unique_ptr<Service>> New(const ServiceConfig& config, Runnable* program) {
  if (config.Name.empty()) return Error::New("the service configuration has no name");
  return std::unique_ptr<Service>(new WinService(config, program));
}

// Known for certain once the manager has handed this process its service; before that
// (and at a prompt) the process counts as interactive.
bool Interactive() { return !g_under_manager.load(); }

}  // namespace larkspire::svc
