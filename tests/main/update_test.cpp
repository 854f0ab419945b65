// The agent's update wiring: the boot check through the boot logger, whether updates are
// on, the health mark after hello.ok, the busy test and the restart.
#include "main/update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "log/log.h"
#include "test_support/temp_dir.h"

namespace larkspire::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class UpdateWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ledger = store::Store::Open(dir_.path() / "agent.db");
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(*ledger);
  }
  void putState(const update::State& s) {
    ASSERT_FALSE(state_.Update([&](update::State& st) -> Error {
      st = s;
      return {};
    }));
  }
  std::vector<json> logLines() {
    std::vector<json> out;
    auto text = ReadFile(dir_.path() / "agent.log");
    std::istringstream in(text ? *text : "");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  UpdateWiring wiring() {
    return {.Ledger = ledger_.get(),
            .State = &state_,
            .Version = "1.2.0",
            .Exe = PathString(dir_.path() / "larkspire-agent"),
            .TmpDir = dir_.path() / "tmp",
            .PublicKey = [] { return update::SigningKey{.id = {1}, .bytes = {2}}; },
            .Exit = [](int) {},
            .Base = "https://updates.example.com/agent/"};
  }

  TempDir dir_;
  std::unique_ptr<store::Store> ledger_;
  update::Store state_{dir_.path() / "update-state.json"};
};

TEST_F(UpdateWiringTest, BootCheckRollsBackAndExitsWithThree) {
  update::State s;
  s.TargetVersion = "1.2.0";
  s.BackupPath = "/opt/larkspire/larkspire-agent.previous";
  s.BootAttempts = 2;
  putState(s);
  std::vector<int> exits;
  std::string restored;
  auto store = bootCheck(
      PathString(dir_.path()), "1.2.0",
      [&](const std::filesystem::path& backup) {
        restored = PathString(backup);
        return Error();
      },
      [&](int status) { exits.push_back(status); });
  EXPECT_EQ(exits, std::vector<int>{3});
  EXPECT_EQ(restored, s.BackupPath);
  EXPECT_EQ(store->Load()->SkipVersions, std::vector<std::string>{"1.2.0"});
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"],
            "this version failed to start twice, previous binary restored, restarting");
  EXPECT_EQ(lines[0]["version"], "1.2.0");

  // A restore that fails is logged and the start goes on.
  putState(s);
  exits.clear();
  bootCheck(
      PathString(dir_.path()), "1.2.0", [](const auto&) { return Error::New("backup missing"); },
      [&](int status) { exits.push_back(status); });
  EXPECT_TRUE(exits.empty());
  lines = logLines();
  EXPECT_EQ(lines.back()["level"], "ERROR");
  EXPECT_EQ(lines.back()["msg"], "update boot check failed, continuing");
  EXPECT_EQ(lines.back()["err"], "rollback: backup missing");
}

TEST_F(UpdateWiringTest, UpdatesAreOnlyOnWithAKeyAPathAndClients) {
  struct Case {
    const char* name;
    std::function<void(UpdateWiring&)> change;
    std::string disabled;
  };
  const Case cases[] = {
      {"everything there", [](UpdateWiring&) {}, ""},
      {"no key", [](UpdateWiring& w) { w.PublicKey = [] { return update::parsePublicKey(""); }; },
       "no update signing key is embedded in this build, updates are disabled"},
      {"no path", [](UpdateWiring& w) { w.Exe = ""; }, "the agent binary path is unknown"},
      {"bad proxy", [](UpdateWiring& w) { w.ProxyURL = "ftp://proxy.example:21"; },
       "proxy_url scheme \"ftp\" is not supported, use http, https or socks5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWiring w = wiring();
    c.change(w);
    auto run = AgentRun::wireUpdates(w);
    EXPECT_EQ(run->disabled() ? run->disabled().message() : "", c.disabled);
    EXPECT_EQ(static_cast<bool>(run->updates()), c.disabled.empty());
    EXPECT_TRUE(run->onHelloOK());
  }
}

TEST_F(UpdateWiringTest, HelloOKMarksTheFreshVersionHealthy) {
  update::State s;
  s.TargetVersion = "1.2.0";
  putState(s);
  auto w = wiring();
  w.PublicKey = [] { return update::parsePublicKey(""); };  // also with updates off
  AgentRun::wireUpdates(w)->onHelloOK()();
  EXPECT_TRUE(state_.Load()->Healthy);
}

TEST_F(UpdateWiringTest, BusyWhileAJobOfTheLastDayIsInFlight) {
  auto busy = ledgerBusy(ledger_.get());
  EXPECT_FALSE(busy());
  for (const char* state : {"downloading", "received", "printing"}) {
    ASSERT_FALSE(ledger_->PutJob({.JobID = "j", .State = state}));
    EXPECT_TRUE(busy()) << state;
  }
  ASSERT_FALSE(ledger_->PutJob({.JobID = "j", .State = "done"}));
  EXPECT_FALSE(busy());
}

TEST(Restarter, ExitsWithThreeOnceTheAgentStoppedOrTheGraceIsOver) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedDefault logs(std::make_shared<log::Logger>(sink, log::Level::kInfo));
  FakeClock clock;
  for (bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "stops" : "slow to stop");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<int> exits;
    Restarter rs(
        cancel, 2s, [&](int status) { exits.push_back(status); }, &clock);
    // The agent core: stops when its context ends, or hangs on.
    std::thread core([&, ctx = ctx] {
      ctx.Wait();
      if (stops) rs.stopped.Fire();
    });
    std::thread restart([&] { rs.restart(); });
    if (!stops) {
      EXPECT_TRUE(clock.AdvanceToNextWake());
    }
    restart.join();
    core.join();
    EXPECT_TRUE(rs.requested());
    EXPECT_TRUE(rs.exited.Fired());
    EXPECT_EQ(exits, std::vector<int>{3});
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["msg"], "agent did not stop in time, restarting anyway");
}

}  // namespace
}  // namespace larkspire::cli
