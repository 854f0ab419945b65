#include "main/service_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/file.h"
#include "localui/server.h"
#include "main/cli.h"
#include "test_support/admin_hint.h"
#include "test_support/fake_service.h"
#include "test_support/temp_dir.h"

namespace larkspire::cli {
namespace {

using testing::FakeService;
using Calls = std::vector<std::string>;

// The commands over a service double, fake install checks and a fake clock.
struct Bench {
  explicit Bench(FakeService::Script script = {}) : service(std::move(script)) {}

  FakeService service;
  FakeClock clock;
  TempDir dir;
  std::string data_dir = PathString(dir.path() / "data");
  std::vector<svc::ServiceConfig> made;  // what the service handles were made with
  int recoveries = 0;
  Error prepare_err, recovery_err;

  ServiceCommandDeps deps() {
    ServiceCommandDeps d;
    d.prepareInstall = [this](const std::string&) -> Result<std::string> {
      if (prepare_err) return prepare_err;
      return std::string(R"(C:\Program Files\Larkspire\larkspire-agent.exe)");
    };
    d.newService = [this](const svc::ServiceConfig& c,
                          svc::Runnable*) -> Result<std::unique_ptr<svc::Service>> {
      made.push_back(c);
      return service.Handle();
    };
    d.hooks.pause = [](Duration) {};
    d.hooks.setRecovery = [this] {
      ++recoveries;
      return recovery_err;
    };
    d.clock = &clock;
    return d;
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome exec(std::vector<std::string> args) {
    args.insert(args.begin(), {"larkspire-agent", "--data-dir", data_dir});
    Actions a;
    const ServiceCommandDeps d = deps();
    a.service = [d](const std::string& action, const std::string& data_dir,
                    const std::string& proxy_url, std::ostream& out) {
      return serviceAction(action, data_dir, proxy_url, out, d);
    };
    a.status = [d](const std::string& data_dir, std::ostream& out) {
      return statusCommand(data_dir, out, d);
    };
    std::ostringstream out, err;
    const int code = Execute(args, a, out, err);
    return {code, out.str(), err.str()};
  }
};

constexpr char kInstalled[] =
    "Installed. Start it with: larkspire-agent start " LARKSPIRE_AS_ADMIN "\n";

TEST(ServiceCommands, ActionsPrintTheirLines) {
  const Error missing = Error::New("service larkspire-agent is not installed");
  struct Case {
    std::vector<std::string> args;
    FakeService::Script script;
    Calls calls;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"install"}, {}, {"status", "install"}, 0, kInstalled, ""},
      {{"install"},
       {.status = svc::State::Running},
       {"status", "stop", "reconfigure"},  // the same lines, the registration kept
       0,
       kInstalled,
       ""},
      {{"uninstall"}, {}, {"uninstall"}, 0, "Uninstalled.\n", ""},
      {{"uninstall"},
       {.uninstall = missing},
       {"uninstall"},
       1,
       "",
       "larkspire-agent: Failed to uninstall Larkspire Agent: service larkspire-agent is not "
       "installed\n"},
      {{"start"},
       {},
       {"start"},
       0,
       "Started. Open the local UI with: larkspire-agent open " LARKSPIRE_AS_ADMIN "\n",
       ""},
      {{"stop"}, {}, {"stop"}, 0, "Stopped.\n", ""},
      {{"stop"},
       {.stop = Error::New("The service has not been started")},
       {"stop"},
       1,
       "",
       "larkspire-agent: Failed to stop Larkspire Agent: The service has not been started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err);
    Bench b(c.script);
    auto r = b.exec(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(b.service.Calls(), c.calls);
  }
}

TEST(ServiceCommands, InstallRegistersTheCheckedExecutableWithRecovery) {
  Bench b;
  auto r = b.exec({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(b.made.size(), 1u);
  EXPECT_EQ(b.made[0].Executable, R"(C:\Program Files\Larkspire\larkspire-agent.exe)");
  EXPECT_EQ(b.made[0].Arguments,
            (std::vector<std::string>{"run", "--data-dir", PathString(fs::absolute(b.data_dir))}));
  EXPECT_EQ(b.recoveries, 1);

  Bench fails;
  fails.recovery_err = Error::New("The parameter is incorrect");
  r = fails.exec({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "larkspire-agent: set the service recovery actions: The parameter is incorrect\n");
}

TEST(ServiceCommands, InstallSavesTheProxyFirstAndHidesItsPassword) {
  Bench b;
  auto r = b.exec({"install", "--proxy-url", "http://ann:s3cret@proxy.example.com:3128"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved proxy_url http://ann:xxxxx@proxy.example.com:3128 to " +
                       PathString(fs::path(b.data_dir) / "config.json") + "\n" + kInstalled);
  std::ifstream saved(fs::path(b.data_dir) / "config.json");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find(R"("proxy_url": "http://ann:s3cret@proxy.example.com:3128")"),
            std::string::npos)
      << text.str();
}

TEST(ServiceCommands, InstallStopsBeforeTheServiceWhenAStepFails) {
  struct Case {
    const char* name;
    std::string proxy;
    bool prepare_fails;
    std::string err;
  };
  const Case cases[] = {
      {"invalid proxy", "ftp://proxy.example.com", false,
       "larkspire-agent: proxy_url scheme \"ftp\" is not supported, use http, https or socks5\n"},
      {"refused location", "http://proxy.example.com:3128", true,
       "larkspire-agent: refusing to install: D:\\larkspire-agent.exe is not under C:\\Program "
       "Files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.prepare_fails) {
      b.prepare_err = Error::New(R"(refusing to install: D:\larkspire-agent.exe is not under )"
                                 R"(C:\Program Files)");
    }
    fs::create_directories(b.data_dir);
    auto r = b.exec({"install", "--proxy-url", c.proxy});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(b.made.empty());
    EXPECT_TRUE(b.service.Calls().empty());
    EXPECT_FALSE(fs::exists(fs::path(b.data_dir) / "config.json"));
  }
}

TEST(ServiceCommands, AServiceThatNeverStopsEndsTheCommandAtTheBound) {
  Bench b({.hold = "stop"});
  auto run = std::async(std::launch::async, [&] { return b.exec({"stop"}); });
  ASSERT_TRUE(b.clock.AdvanceToNextWake());
  auto r = run.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "larkspire-agent: stop did not finish within 1m0s; check the service state with: "
            "larkspire-agent status\n");
  // The abandoned operation still ends once the service does.
  b.service.Release();
  EXPECT_TRUE(b.service.Returned().Wait(Context::Background()));
}

TEST(ServiceCommands, StatusPrintsOneStateAndTheLocalUIHint) {
  struct Case {
    Result<svc::State> state;
    bool ui_token;
    int code;
    std::string out, err;
  };
  const std::string hint_prefix =
      "The local UI is not available (another program may be using its port). Printing "
      "continues. Details: type \"";
  const Case cases[] = {
      {svc::State::NotInstalled, false, 0, "not installed\n", ""},
      {svc::State::Running, true, 0, "running\n", ""},
      {svc::State::Running, false, 0, "running\n" + hint_prefix, ""},
      {svc::State::Stopped, false, 0, "stopped\n", ""},
      {svc::State::Unknown, false, 0, "unknown\n", ""},
      {Error::New("open the service manager: Access is denied"), false, 1, "",
       "larkspire-agent: open the service manager: Access is denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    Bench b({.status = c.state});
    // As typed, not normalised.
    const std::string typed = PathString(b.dir.path()) + "/./";
    b.data_dir = typed;
    // The page is up: its code file is there and something listens on its port.
    std::unique_ptr<localui::Listener> page;
    if (c.ui_token) {
      page = std::move(localui::Listener::Listen(0).value());
      std::ofstream(b.dir.path() / "config.json") << "{\"local_ui_port\": " << page->Port() << "}";
      std::ofstream(b.dir.path() / "ui-token") << "x";
    }
    auto r = b.exec({"status"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    std::string want = c.out;
    if (want.ends_with("\"")) want += typed + "agent.log\" " LARKSPIRE_AS_ADMIN "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(b.service.Calls(), Calls{"status"});
  }
}

}  // namespace
}  // namespace larkspire::cli
