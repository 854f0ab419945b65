// The wrapper against Wine's service control manager: the commands as an administrator
// types them, the registration they leave, and the real agent run as a service.
#include "base/win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "main/cli.h"
#include "main/service_commands.h"
#include "svc/program.h"
#include "svc/scm_win32.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace larkspire::svc {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "larkspire-agent";
constexpr char kInstalled[] =
    "Installed. Start it with: larkspire-agent start (from an administrator prompt)\n";

// Where an administrator puts the agent; the real executable is copied there.
const fs::path kProgramDir = R"(C:\Program Files\Larkspire)";
const fs::path kProgram = kProgramDir / "larkspire-agent.exe";

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's words for the two registry failures below, which Wine words its own way.
std::string accessDenied() { return underWine() ? "Access denied" : "Access is denied"; }
std::string childMustBeVolatile() {
  return underWine() ? "Subkey must be volatile"
                     : "Cannot create a stable subkey under a volatile parent key";
}

void removeService() {
  auto manager = openManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  if (auto service = openService(manager->get(), kName, SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS status{};
    ::ControlService(service->get(), SERVICE_CONTROL_STOP, &status);
    ::DeleteService(service->get());
  }
  (void)removeEventLogSource(HKEY_LOCAL_MACHINE, eventLogKey(kName));
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    removeService();
    auto self = modulePath();
    ASSERT_TRUE(self);
    const fs::path agent =
        fs::path(*self).parent_path() / ".." / ".." / "src" / "main" / "larkspire-agent.exe";
    ASSERT_TRUE(fs::exists(agent)) << PathString(agent);
    fs::create_directories(kProgramDir);
    fs::copy_file(agent, kProgram, fs::copy_options::overwrite_existing);
  }
  void TearDown() override { removeService(); }

  // The commands with the real wrapper; only the install-time trust checks (which Wine
  // cannot pass: every file is owned by the Wine user) and the failure-actions flag are
  // replaced.
  cli::Actions actions() {
    cli::ServiceCommandDeps deps;
    deps.prepareInstall = [](const std::string&) -> Result<std::string> {
      return PathString(kProgram);
    };
    deps.hooks.setRecovery = [this] {
      Error err = platformSetRecovery();
      if (err.Code() == ERROR_INVALID_LEVEL) {
        no_recovery_flag_ = true;
        return Error();
      }
      return err;
    };
    cli::Actions a;
    a.service = [deps](const std::string& action, const std::string& dir, const std::string& proxy,
                       std::ostream& out) {
      return cli::serviceAction(action, dir, proxy, out, deps);
    };
    a.status = [deps](const std::string& dir, std::ostream& out) {
      return cli::statusCommand(dir, out, deps);
    };
    return a;
  }

  // Output and error text of one command; the status code is checked against `code`.
  std::string run(const std::string& command, int code = 0) {
    std::ostringstream out, err;
    const int got =
        cli::Execute({"larkspire-agent", command, "--data-dir", data_dir_}, actions(), out, err);
    EXPECT_EQ(got, code) << command << ": " << err.str();
    return out.str() + err.str();
  }

  struct Registration {
    std::wstring command, dependencies, account, description;
    DWORD start_type = 0, type = 0;
  };
  static Registration registration() {
    Registration r;
    auto manager = openManager(SC_MANAGER_CONNECT);
    auto service = openService(manager->get(), kName, SERVICE_QUERY_CONFIG);
    EXPECT_TRUE(service) << service.error().message();
    if (!service) return r;
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_TRUE(::QueryServiceConfigW(service->get(), config, buf.size(), &needed));
    r.command = config->lpBinaryPathName;
    r.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    r.start_type = config->dwStartType;
    r.type = config->dwServiceType;
    if (::QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, buf.data(), buf.size(),
                               &needed)) {
      const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
      r.description = d->lpDescription ? d->lpDescription : L"";
    }
    // Wine's QueryServiceConfigW leaves the dependencies out; the manager keeps them in
    // the service's key on Windows and Wine alike.
    std::wstring deps(256, L'\0');
    DWORD size = static_cast<DWORD>(deps.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_LOCAL_MACHINE,
                       (L"SYSTEM\\CurrentControlSet\\Services\\" + WideFromUTF8(kName)).c_str(),
                       L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, deps.data(),
                       &size) == ERROR_SUCCESS) {
      deps.resize(size / sizeof(wchar_t));
      // An emptied list may stay behind as a value of NULs alone: no dependency either.
      if (deps.find_first_not_of(L'\0') != std::wstring::npos) r.dependencies = deps;
    }
    return r;
  }

  // The exit code the manager recorded at the last stop.
  static DWORD exitCode() {
    auto manager = openManager(SC_MANAGER_CONNECT);
    auto service = openService(manager->get(), kName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (!service || !::QueryServiceStatus(service->get(), &status)) return ~0u;
    return status.dwWin32ExitCode;
  }

  static DWORD state() {
    auto manager = openManager(SC_MANAGER_CONNECT);
    auto service = openService(manager->get(), kName, SERVICE_QUERY_STATUS);
    if (!service) return 0;
    auto s = queryState(service->get());
    return s ? *s : 0;
  }

  TempDir data_;
  std::string data_dir_ = PathString(data_.path());
  bool no_recovery_flag_ = false;
};

TEST_F(Commands, AtAPromptNothingAsksTheServiceManager) {
  EXPECT_TRUE(Interactive());
  // Neither call finds a service to talk to, and neither needs one.
  EXPECT_TRUE(platformWaitReady(Context::Background()).ok());
  EXPECT_TRUE(platformRefreshRecovery().ok());
}

TEST_F(Commands, InstallStartStopUninstall) {
  EXPECT_EQ(run("status"), "not installed\n");
  EXPECT_EQ(run("install"), kInstalled);

  const Registration r = registration();
  const std::wstring abs = fs::absolute(data_.path()).wstring();
  // The temporary folder has no blank in it, so only the executable is quoted.
  EXPECT_EQ(r.command,
            L"\"C:\\Program Files\\Larkspire\\larkspire-agent.exe\" run --data-dir " + abs);
  // No hard dependency on the spooler: restarting it must not stop the agent.
  EXPECT_EQ(r.dependencies, L"");
  EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(r.type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_TRUE(r.account.empty() || _wcsicmp(r.account.c_str(), L"LocalSystem") == 0)
      << NarrowUTF8(r.account);
  EXPECT_EQ(r.description, L"Connects this computer's printers to Larkspire.");

  UniqueKey key;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventLogKey(kName).c_str(), 0, KEY_READ, key.put()),
            ERROR_SUCCESS);
  wchar_t file[MAX_PATH] = {};
  DWORD type = 0, size = sizeof file, types = 0;
  ASSERT_EQ(::RegQueryValueExW(key.get(), L"EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(file), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_STREQ(file, L"%SystemRoot%\\System32\\EventCreate.exe");
  size = sizeof types;
  ASSERT_EQ(::RegQueryValueExW(key.get(), L"TypesSupported", nullptr, &type,
                               reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);
  key.reset();

  EXPECT_EQ(run("status"), "stopped\n");
  EXPECT_EQ(run("start"),
            "Started. Open the local UI with: larkspire-agent open (from an administrator "
            "prompt)\n");
  // The agent itself under the service manager: it reports running once its dispatcher
  // answered the start.
  const SteadyTime until = Clock::Real().Monotonic() + 30s;
  while (state() != SERVICE_RUNNING && Clock::Real().Monotonic() < until) {
    Clock::Real().Sleep(Context::Background(), 100ms);
  }
  ASSERT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
  auto agentLog = [&] {
    std::ifstream log(data_.path() / "agent.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  };
  // The agent starts once it has seen the manager report it running (it polls for that);
  // a stop before then rightly starts nothing. Stop it once it runs.
  while (agentLog().find(R"("msg":"agent starting")") == std::string::npos &&
         Clock::Real().Monotonic() < until) {
    Clock::Real().Sleep(Context::Background(), 100ms);
  }
  EXPECT_EQ(run("status").rfind("running\n", 0), 0u);
  EXPECT_EQ(run("stop"), "Stopped.\n");
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
  // A clean stop: with a failure code the failure actions would start it again.
  EXPECT_EQ(exitCode(), 0u);
  EXPECT_EQ(run("status"), "stopped\n");
  // The agent ran as the service and ended in order when asked.
  const std::string text = agentLog();
  EXPECT_NE(text.find(R"("msg":"agent stopped")"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent stopped unexpectedly"), std::string::npos) << text;

  // Installing again replaces the registration.
  EXPECT_EQ(run("install"), kInstalled);
  EXPECT_EQ(registration().command, r.command);

  EXPECT_EQ(run("uninstall"), "Uninstalled.\n");
  EXPECT_EQ(run("status"), "not installed\n");
  EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventLogKey(kName).c_str(), 0, KEY_READ, key.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(run("uninstall", 1),
            "larkspire-agent: Failed to uninstall Larkspire Agent: service larkspire-agent is not "
            "installed\n");
  if (no_recovery_flag_) {
    // Only that one call was excused; RecoveryActionsAndDelayedStart says so by skipping.
    RecordProperty("wine_lacks", "SERVICE_CONFIG_FAILURE_ACTIONS_FLAG");
  }
}

TEST_F(Commands, InstallChangesAnOlderRegistrationInPlace) {
  // An older agent's registration: another command line, the spooler as a dependency,
  // manual start; and a handle held open on it, as an open Services console holds one.
  {
    auto manager = openManager(SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    ServiceHandle old(::CreateServiceW(
        manager->get(), WideFromUTF8(kName).c_str(), L"Old Agent", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        L"\"C:\\Old\\agent.exe\" run", nullptr, nullptr, L"Spooler\0", nullptr, nullptr));
    ASSERT_TRUE(old) << ::GetLastError();
  }
  auto manager = openManager(SC_MANAGER_CONNECT);
  auto held = openService(manager->get(), kName, SERVICE_QUERY_STATUS);
  ASSERT_TRUE(held);

  EXPECT_EQ(run("install"), kInstalled);
  const Registration r = registration();
  EXPECT_EQ(r.command, L"\"C:\\Program Files\\Larkspire\\larkspire-agent.exe\" run --data-dir " +
                           fs::absolute(data_.path()).wstring());
  EXPECT_EQ(r.dependencies, L"");
  EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(r.description, L"Connects this computer's printers to Larkspire.");
  // The same registration, still usable through the handle held all along.
  EXPECT_TRUE(queryState(held->get()));
  EXPECT_EQ(run("status"), "stopped\n");
  // Installing once more changes nothing and keeps the one service.
  EXPECT_EQ(run("install"), kInstalled);
  EXPECT_EQ(registration().command, r.command);
}

TEST_F(Commands, UninstallFailsWhileTheEventLogSourceHasASubkey) {
  ASSERT_EQ(run("install"), kInstalled);
  // Something else filed a key below the agent's source: the registry will not delete a
  // key that still has subkeys.
  UniqueKey child;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (eventLogKey(kName) + L"\\Other").c_str(), 0,
                              nullptr, 0, KEY_READ, nullptr, child.put(), nullptr),
            ERROR_SUCCESS);
  child.reset();
  EXPECT_EQ(run("uninstall", 1),
            Str("larkspire-agent: Failed to uninstall Larkspire Agent: RemoveEventLogSource() "
                "failed: ",
                accessDenied(), "\n"));
  // The registration itself went first; the source stays for the administrator to clear.
  EXPECT_EQ(run("status"), "not installed\n");
  EXPECT_EQ(::RegDeleteTreeW(HKEY_LOCAL_MACHINE, eventLogKey(kName).c_str()), ERROR_SUCCESS);
}

TEST_F(Commands, RecoveryActionsAndDelayedStart) {
  ASSERT_EQ(run("install"), kInstalled);
  const Error err = platformSetRecovery();
  auto manager = openManager(SC_MANAGER_CONNECT);
  auto service = openService(manager->get(), kName, SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(service);
  std::vector<BYTE> buf(4096);
  DWORD needed = 0;
  std::string lacks;
  if (::QueryServiceConfig2W(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), buf.size(),
                             &needed)) {
    const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 3u);
    const DWORD delays[] = {5000, 5000, 30000};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
      EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
    }
  } else {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    lacks += " reading SERVICE_CONFIG_FAILURE_ACTIONS back;";
  }
  if (err.Code() == ERROR_INVALID_LEVEL) {
    // The actions themselves were set: only the second call failed.
    EXPECT_EQ(err.message().rfind("set the failure actions flag: ", 0), 0u) << err.message();
    lacks += " SERVICE_CONFIG_FAILURE_ACTIONS_FLAG;";
  } else {
    EXPECT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(::QueryServiceConfig2W(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                       buf.data(), buf.size(), &needed));
    EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf.data())
                    ->fFailureActionsOnNonCrashFailures);
  }
  if (::QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buf.data(),
                             buf.size(), &needed)) {
    EXPECT_TRUE(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf.data())->fDelayedAutostart);
  } else {
    lacks += " SERVICE_CONFIG_DELAYED_AUTO_START_INFO;";
  }
  if (!lacks.empty()) GTEST_SKIP() << "Wine lacks (ERROR_INVALID_LEVEL):" << lacks;
}

// The event-log source under a scratch key of the current user, removed with all below it.
class EventLogSource : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = L"Software\\Larkspire-test-" + std::to_wstring(::GetCurrentProcessId());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, root_.put(), nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    root_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }

  // Whether `path` below the scratch key exists.
  bool present(const std::wstring& path) {
    UniqueKey key;
    return ::RegOpenKeyExW(root_.get(), path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
  }

  std::wstring path_;
  UniqueKey root_;
};

TEST_F(EventLogSource, SetupUnderAVolatileKeyFailsAndLeavesNoKey) {
  // A key that lives only until the next boot cannot hold one that outlives it.
  UniqueKey volatile_key;
  ASSERT_EQ(::RegCreateKeyExW(root_.get(), L"Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, volatile_key.put(), nullptr),
            ERROR_SUCCESS);
  const Error err = setupEventLogSource(root_.get(), L"Volatile\\larkspire-agent");
  EXPECT_EQ(err.message(), "SetupEventLogSource() failed: " + childMustBeVolatile());
  EXPECT_EQ(err.Code(), ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_FALSE(present(L"Volatile\\larkspire-agent"));
}

TEST_F(EventLogSource, RemoveFailsWhileTheSourceHasASubkeyAndKeepsIt) {
  ASSERT_TRUE(setupEventLogSource(root_.get(), L"larkspire-agent").ok());
  UniqueKey child;
  ASSERT_EQ(::RegCreateKeyExW(root_.get(), L"larkspire-agent\\Other", 0, nullptr, 0, KEY_READ,
                              nullptr, child.put(), nullptr),
            ERROR_SUCCESS);
  child.reset();
  const Error err = removeEventLogSource(root_.get(), L"larkspire-agent");
  EXPECT_EQ(err.message(), "RemoveEventLogSource() failed: " + accessDenied());
  EXPECT_EQ(err.Code(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(present(L"larkspire-agent"));

  // Without the subkey it goes, and a source already gone is no failure.
  ASSERT_EQ(::RegDeleteKeyW(root_.get(), L"larkspire-agent\\Other"), ERROR_SUCCESS);
  EXPECT_TRUE(removeEventLogSource(root_.get(), L"larkspire-agent").ok());
  EXPECT_FALSE(present(L"larkspire-agent"));
  EXPECT_TRUE(removeEventLogSource(root_.get(), L"larkspire-agent").ok());
}

}  // namespace
}  // namespace larkspire::svc
