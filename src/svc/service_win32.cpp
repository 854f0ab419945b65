// The wrapper over the Windows service control manager. Under the manager, Run hands the
// process's main thread to the manager's dispatcher; the service's own thread answers
// the start request with Start of the program and the stop and shutdown requests with
// Stop, reporting check-points while the program stops.
#include "base/win32.h"

#include <atomic>
#include <thread>

#include "base/text.h"
#include "svc/command_line.h"
#include "svc/program.h"
#include "svc/scm_win32.h"
#include "svc/service.h"

namespace larkspire::svc {

namespace {

using namespace std::chrono_literals;

// A check-point every second while the program stops, each promising this much more;
// longer than Program::kStopWait, so the manager never takes a stop within the
// program's own limit for a hung service.
constexpr Duration kStopCheckpointEvery = 1s;
constexpr DWORD kStopWaitHintMs = 15000;
static_assert(std::chrono::milliseconds(kStopWaitHintMs) > Program::kStopWait);
constexpr DWORD kStartWaitHintMs = 5000;
// How long Stop polls for the stopped state before it gives up.
constexpr Duration kStopPoll = 100ms;
constexpr Duration kStopLimit = 2min;

// The exit codes the manager records for a failed start and a failed stop.
constexpr DWORD kStartFailed = 1;
constexpr DWORD kStopFailed = 2;

class WinService;
// The one service this process runs under the dispatcher; set by Run before the
// dispatcher starts and read by its callbacks.
std::atomic<WinService*> g_dispatched{nullptr};

class WinService : public Service {
 public:
  WinService(ServiceConfig config, Runnable* program)
      : config_(std::move(config)), program_(program) {}

  Error Run(const Context& interrupted) override;
  Error Install() override;
  Error Uninstall() override;
  Error Start() override;
  Error Stop() override;
  Result<State> Status() override;

 private:
  static void WINAPI serviceMain(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI onControl(DWORD control, DWORD type, LPVOID data, LPVOID self);
  void runService();
  void report(DWORD state, DWORD checkpoint, DWORD wait_hint_ms, DWORD specific_exit = 0);
  Error createService(SC_HANDLE manager);

  const ServiceConfig config_;
  Runnable* const program_;
  // What the dispatched service hands back to Run; written by the service thread before
  // it reports stopped, read by Run after the dispatcher returned.
  Error result_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  std::pair<Context, CancelFunc> stop_requested_ = WithCancel(Context::Background());
};

Error WinService::Run(const Context& interrupted) {
  if (program_ == nullptr) return Error::New("no program to run");
  if (Interactive()) return RunAtPrompt(*program_, interrupted);
  g_dispatched = this;
  std::wstring name = WideFromUTF8(config_.Name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WinService::serviceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  g_dispatched = nullptr;
  if (!ok) {
    const DWORD code = ::GetLastError();
    // Not started by the manager after all: behave as at a prompt.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return RunAtPrompt(*program_, interrupted);
    }
    return Win32Error("run as a service", code);
  }
  return result_;
}

void WINAPI WinService::serviceMain(DWORD, LPWSTR*) {
  if (WinService* self = g_dispatched.load()) self->runService();
}

DWORD WINAPI WinService::onControl(DWORD control, DWORD, LPVOID, LPVOID self) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      static_cast<WinService*>(self)->stop_requested_.second();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WinService::report(DWORD state, DWORD checkpoint, DWORD wait_hint_ms, DWORD specific_exit) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = specific_exit != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status.dwServiceSpecificExitCode = specific_exit;
  status.dwCheckPoint = checkpoint;
  status.dwWaitHint = wait_hint_ms;
  ::SetServiceStatus(status_, &status);
}

void WinService::runService() {
  std::wstring name = WideFromUTF8(config_.Name);
  status_ = ::RegisterServiceCtrlHandlerExW(name.c_str(), &WinService::onControl, this);
  if (status_ == nullptr) {
    result_ = Win32Error("register the service control handler", ::GetLastError());
    return;
  }
  report(SERVICE_START_PENDING, 1, kStartWaitHintMs);
  if (Error err = program_->Start()) {
    result_ = err;
    report(SERVICE_STOPPED, 0, 0, kStartFailed);
    return;
  }
  report(SERVICE_RUNNING, 0, 0);
  stop_requested_.first.Wait();

  // Only this thread reports until the stop ends, then only the helper, then this
  // thread again: the reports never race.
  auto [stopped, end_checkpoints] = WithCancel(Context::Background());
  std::thread checkpoints([this, stopped = stopped] {
    DWORD checkpoint = 1;
    do {
      report(SERVICE_STOP_PENDING, checkpoint++, kStopWaitHintMs);
    } while (stopped.SleepFor(kStopCheckpointEvery));
  });
  Error err = program_->Stop();
  end_checkpoints();
  checkpoints.join();
  result_ = err;
  report(SERVICE_STOPPED, 0, 0, err ? kStopFailed : 0);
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

Error WinService::Install() {
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return manager.error();
  if (openService(manager->get(), config_.Name, SERVICE_QUERY_STATUS)) {
    return Error::New(Str("service ", config_.Name, " already exists"));
  }
  return createService(manager->get());
}

Error WinService::createService(SC_HANDLE manager) {
  std::string exe = config_.Executable;
  if (exe.empty()) {
    auto running = modulePath();
    if (!running) return running.error();
    exe = NarrowUTF8(*running);
  }
  const std::wstring command = WideFromUTF8(commandLine(exe, config_.Arguments));
  std::wstring dependencies;  // each name NUL-terminated, then one more NUL
  for (const std::string& d : config_.Dependencies) {
    dependencies += WideFromUTF8(d);
    dependencies += L'\0';
  }
  dependencies += L'\0';
  const DWORD start = startType(config_);

  ServiceHandle service(::CreateServiceW(
      manager, WideFromUTF8(config_.Name).c_str(), WideFromUTF8(config_.DisplayName).c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, command.c_str(),
      nullptr, nullptr, dependencies.c_str(), nullptr /* LocalSystem */, nullptr));
  if (!service) return Win32Error(Str("create service ", config_.Name), ::GetLastError());
  // From here a failing step takes the new registration away again.
  auto undo = [&](Error err) {
    ::DeleteService(service.get());
    return err;
  };

  std::wstring description = WideFromUTF8(config_.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return undo(Win32Error("set the service description", ::GetLastError()));
  }
  if (start == SERVICE_AUTO_START && delayedStart(config_)) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      const DWORD code = ::GetLastError();
      // A system without delayed start (ERROR_INVALID_LEVEL) still starts the service
      // automatically, only earlier at boot.
      if (code != ERROR_INVALID_LEVEL) {
        return undo(Win32Error("set the delayed automatic start", code));
      }
    }
  }
  if (Error err = setupEventLogSource(HKEY_LOCAL_MACHINE, eventLogKey(config_.Name))) {
    return undo(err);
  }
  return {};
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

// The service manager starts every service process itself, so a process whose parent is
// services.exe was started by it; one started from a prompt, a script or another service
// has a different parent. Should this ever be wrong, Run still falls back to the prompt
// behaviour when the dispatcher finds no manager to talk to.
bool Interactive() {
  static const bool interactive = ::lstrcmpiW(parentProcessName().c_str(), L"services.exe") != 0;
  return interactive;
}

}  // namespace larkspire::svc
