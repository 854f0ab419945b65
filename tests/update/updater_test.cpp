// The updater's decisions and pacing against a release served from memory, a fake
// installer and the fake clock.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/sync.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "log/log.h"
#include "test_support/process.h"
#include "test_support/skip.h"
#include "update/minisign_tool.h"
#include "update/test_values.h"

namespace larkspire::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Installed {
  std::string url, version, running;
};

// Records every Install call with the artifact URL and both versions. It then runs during, if set,
// to simulate something happening mid-install, and returns result, which defaults to no error.
class FakeInstaller : public Installer {
 public:
  Error Install(const Context&, const Artifact& a, const std::string& version,
                const std::string& running) override {
    calls.push_back({a.URL, version, running});
    if (during) during();
    return result;
  }
  std::vector<Installed> calls;
  Error result;
  std::function<void()> during;
};

// Serves a release from memory. publish stores each file that Release::Files produces with the
// fixture's key_ under its URL below kBase, and the fake fetch answers from served_ or with a 404
// error.
class UpdaterTest : public WithReleaseKeys {
 protected:
  void publish(const Release& r) {
    for (auto& [path, body] : r.Files(*key_, kBase)) served_[kBase + path] = body;
  }

  // The running version is 1.2.0 against the test release's 1.3.0. random returns zero here; the
  // Run test shows its value is added to the wait before each check.
  UpdaterOptions options(std::string base = kBase) {
    auto http = netx::Client::New({});
    return {
        .Current = "1.2.0",
        .Base = std::move(base),
        .ComputerID = [] { return std::string("abc"); },
        .HTTP = *http,
        .Pub = key_->key(),
        .Inst = &inst_,
        .Store = &store_,
        .Busy =
            [this] {
              // Every Busy query fires asked_, so a test can wait until the updater has actually
              // asked before it changes busy_.
              asked_.Fire();
              return busy_.load();
            },
        .Restart = [this] { ++restarts_; },
        .clock = &clock_,
        .random = [] { return uint64_t{0}; },
        .fetch = [this](const Context&, const std::string& url, int64_t) -> Result<std::string> {
          // The request is recorded before the lookup, so failed fetches count too; the Run test
          // times its checks from these entries.
          fetched_.push_back({url, clock_.Monotonic()});
          auto it = served_.find(url);
          if (it == served_.end()) return Error::New("GET " + url + ": 404 Not Found");
          return it->second;
        }};
  }

  // The records logged with this message.
  std::vector<json> logged(const std::string& msg) {
    // Each sink line is one JSON record; the ones whose msg matches are returned in log order.
    std::vector<json> out;
    for (const auto& line : sink_->Lines()) {
      auto j = json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  TempDir dir_;
  Store store_{dir_.path() / "update-state.json"};
  // A day after the test releases' "released_at".
  FakeClock clock_{*ParseRFC3339("2026-06-17T09:56:02Z")};
  FakeInstaller inst_;
  std::map<std::string, std::string> served_;
  std::vector<std::pair<std::string, SteadyTime>> fetched_;
  std::atomic<bool> busy_{false};
  Signal asked_;  // Busy was called
  // busy_ and restarts_ are atomic because the test thread touches them while the updater runs on
  // another thread.
  std::atomic<int> restarts_{0};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // sink_ is declared before log_ because log_'s logger is built from it. log_ makes that logger
  // the default for the fixture's lifetime.
  log::ScopedDefault log_{std::make_shared<log::Logger>(sink_, log::Level::kDebug)};
};

// A release time far ahead of this computer's clock, or an expiry already past, refuses
// the manifest before the anti-rollback record is written.
TEST_F(UpdaterTest, ManifestTimesAreBoundByTheClock) {
  struct Case {
    const char* name;
    std::string released_at, expires_at;
    std::string want_err;  // empty: installed
  };
  // The clock reads 2026-06-17T09:56:02Z. 23 h ahead passes and 25 h ahead fails. 09:56:02+02:00
  // is 07:56:02Z, two hours before the clock, hence expired, while an expiry one second after the
  // clock still installs.
  const Case cases[] = {
      {"released 23 hours ahead", "2026-06-18T08:56:02Z", "", ""},
      {"released 25 hours ahead", "2026-06-18T10:56:02Z", "",
       "manifest 1.3.0 released_at 2026-06-18T10:56:02Z is more than 24 hours ahead of this "
       "computer's clock (2026-06-17T09:56:02Z)"},
      {"expires later", "2026-06-16T09:56:02Z", "2026-06-17T09:56:03Z", ""},
      {"expired", "2026-06-16T09:56:02Z", "2026-06-17T09:56:02+02:00",
       "manifest 1.3.0 expired at 2026-06-17T09:56:02+02:00 (this computer's clock: "
       "2026-06-17T09:56:02Z)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed each round so the previous case's accepted record cannot refuse this
    // one, and so the existence check below shows whether this case wrote it.
    std::filesystem::remove(store_.path());
    inst_.calls.clear();
    Release r;
    r.released_at = c.released_at;
    r.expires_at = c.expires_at;
    publish(r);
    Updater u(options());
    Error err = u.Check(Context::Background(), {});
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(inst_.calls.size(), c.want_err.empty() ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(store_.path()), c.want_err.empty()) << "recorded";
  }
}

TEST_F(UpdaterTest, ChecksDecideInstallAndRestart) {
  const std::string staging_url = std::string(kBase) + "staging/latest.json";
  struct Case {
    const char* name;
    Release release;
    Trigger request;
    std::vector<std::string> skip;
    bool busy;
    std::string want_err;     // empty: success
    std::string want_reason;  // of the "update check" record; empty: none logged
    bool want_install;
  };
  Release staging;
  staging.channel = "staging";
  Release same;
  same.version = "1.2.0";
  Release paused;
  paused.rollout = 0;
  // The default release installs 1.3.0 over the running 1.2.0, and each variant changes one thing.
  // A skip list holding 1.3.0 blocks it even when forced, and staging installs only when forced to
  // exactly the version it publishes.
  const Case cases[] = {
      {"newer on latest", {}, {}, {}, false, "", "inside rollout", true},
      {"same version, forced",
       same,
       {"1.2.0", "", true},
       {},
       false,
       "",
       "manifest is not newer",
       false},
      {"paused rollout", paused, {}, {}, false, "", "rollout paused", false},
      {"rolled back here, forced",
       {},
       {"1.3.0", "", true},
       {"1.3.0"},
       false,
       "",
       "version was rolled back on this computer",
       false},
      {"staging unforced",
       staging,
       {"", staging_url, false},
       {},
       false,
       "",
       "staging channel needs a forced update",
       false},
      {"staging forcing another version",
       staging,
       {"1.4.0", staging_url, true},
       {},
       false,
       "",
       "staging channel needs a forced update",
       false},
      {"staging forced",
       staging,
       {"1.3.0", staging_url, true},
       {},
       false,
       "",
       "requested by server",
       true},
      {"printer busy",
       {},
       {},
       {},
       true,
       "print jobs in progress, update deferred",
       "inside rollout",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store store(dir.path() / "update-state.json");
    // Each case gets its own Store in a fresh directory, seeded with the case's skip list, so no
    // accepted record or skip entry leaks between cases.
    ASSERT_FALSE(store.Update([&](State& s) -> Error {
      s.SkipVersions = c.skip;
      return {};
    }));
    served_.clear();
    publish(c.release);
    inst_.calls.clear();
    restarts_ = 0;
    busy_ = c.busy;
    auto o = options();
    o.Store = &store;
    Updater u(o);
    // The sink keeps records from earlier cases, so the count starts here and exactly one new
    // "update check" record is expected.
    const size_t before = logged("update check").size();

    Error err = u.Check(Context::Background(), c.request);
    EXPECT_EQ(err ? err.message() : "", c.want_err);
    auto checks = logged("update check");
    ASSERT_EQ(checks.size(), before + 1);
    EXPECT_EQ(checks.back()["reason"], c.want_reason);
    EXPECT_EQ(checks.back()["channel"], c.release.channel);
    // The update flag is true for both installing reasons, including the busy case, where the
    // decision was to update but the install was deferred.
    EXPECT_EQ(checks.back()["update"],
              c.want_reason == "inside rollout" || c.want_reason == "requested by server");
    ASSERT_EQ(inst_.calls.size(), c.want_install ? 1u : 0u);
    EXPECT_EQ(restarts_, c.want_install ? 1 : 0);
    if (c.want_install) {
      EXPECT_EQ(inst_.calls[0].url, std::string(kBase) + c.release.exePath());
      EXPECT_EQ(inst_.calls[0].version, "1.3.0");
      EXPECT_EQ(inst_.calls[0].running, "1.2.0");
      EXPECT_EQ(logged("update installed, restarting").back()["to"], "1.3.0");
    }
  }
}

// An installer error is returned unchanged and Restart is not called. The expected platform name
// below is this build's kOS joined to "-amd64".
TEST_F(UpdaterTest, FailuresEndTheCheckWithoutRestart) {
  publish({});
  inst_.result = Error::New("sha256 mismatch for x");
  Updater u(options());
  EXPECT_EQ(u.Check(Context::Background(), {}).message(), "sha256 mismatch for x");
  EXPECT_EQ(restarts_, 0);

  // A build for another platform only.
  Release other;
  other.platform = "plan9-amd64";
  served_.clear();
  publish(other);
  inst_.calls.clear();
  EXPECT_EQ(u.Check(Context::Background(), {}).message(),
            std::string("manifest 1.3.0 has no build for ") + buildinfo::kOS + "-amd64");
  EXPECT_TRUE(inst_.calls.empty());

  // Not over https: nothing is fetched at all.
  fetched_.clear();
  // A plain-http base is refused before any fetch, so fetched_ stays empty.
  Updater plain(options("http://updates.example.com/agent/"));
  EXPECT_EQ(plain.Check(Context::Background(), {}).message(),
            "update base URL http://updates.example.com/agent/ is not https");
  EXPECT_TRUE(fetched_.empty());
}

TEST_F(UpdaterTest, AManifestURLOutsideTheLayoutFallsBackToTheDefault) {
  Updater u(options());
  for (const std::string& bad : {std::string("https://evil.example.com/agent/latest.json"),
                                 std::string(kBase) + "beta/latest.json"}) {
    // A manifest URL on another host, or under a channel directory the layout does not have, is
    // replaced by kBase plus latest.json on channel latest. The rejected URL is logged.
    auto [url, channel] = u.manifestURL({"", bad, false});
    EXPECT_EQ(url, std::string(kBase) + "latest.json");
    EXPECT_EQ(channel, "latest");
    EXPECT_EQ(
        logged("agent.update manifest URL ignored, checking the default channel").back()["url"],
        bad);
  }
}

TEST_F(UpdaterTest, RestartWaitsForAPrintJobThatStartedDuringTheInstall) {
  publish({});
  // A print job starts while the fake installer runs, so the restart has to wait.
  inst_.during = [this] { busy_ = true; };
  Updater u(options());
  // Check runs on its own thread because the restart wait sleeps on the fake clock, which only
  // this thread advances.
  std::thread check([&] { EXPECT_FALSE(u.Check(Context::Background(), {})); });
  ASSERT_TRUE(clock_.AdvanceToNextWake());  // asked again 15 s later: still busy
  // Waiting for the sleeper shows the updater found the printer still busy and went back to sleep
  // before restarts_ is checked.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(restarts_, 0);
  busy_ = false;
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  check.join();
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(logged("update installed, restart waits for print jobs to finish").size(), 1u);
}

TEST_F(UpdaterTest, RunPacesChecksAndTakesRequestsAtOnce) {
  const std::string latest = std::string(kBase) + "latest.json";
  auto o = options();
  // With random at 7 s, the first check comes at 67 s. With nothing published, each failed check
  // then waits 6 h plus the same 7 s.
  o.random = [] { return uint64_t{std::chrono::nanoseconds(7s).count()}; };
  Updater u(o);
  TriggerQueue requests(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const SteadyTime start = clock_.Monotonic();
  // ctx is copied by an init-capture because a structured binding cannot be captured directly
  // before C++20.
  std::thread run([&, ctx = ctx] { u.Run(ctx, requests); });
  auto checksAt = [&] {
    std::vector<Duration> at;
    for (auto& [url, t] : fetched_) {
      if (url == latest) at.push_back(t - start);
    }
    return at;
  };

  // Nothing is published: every check fails and waits the full interval.
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(checksAt(), std::vector<Duration>({67s}));
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(checksAt(), std::vector<Duration>({67s, 67s + 6h + 7s}));
  EXPECT_EQ(logged("update check failed").size(), 2u);

  // A forced staging request while the printer is busy: deferred, retried in 5 minutes
  // with the same request, installed once idle.
  Release staging;
  staging.channel = "staging";
  publish(staging);
  busy_ = true;
  Offer(requests, {"1.3.0", std::string(kBase) + "staging/latest.json", true});
  // The request is taken with no clock advance. The updater asks Busy, finds it busy, logs the
  // deferral and sleeps until the retry.
  ASSERT_TRUE(asked_.Wait(Context::Background()));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(logged("update deferred until print jobs finish").size(), 1u);
  EXPECT_EQ(checksAt().size(), 2u);  // the staging manifest is not the default one
  busy_ = false;
  // The next wake retries the same forced staging request, now with the printer idle, so it
  // installs and restarts once.
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(inst_.calls.size(), 1u);
  EXPECT_EQ(restarts_, 1);
  // Cancelling the context ends Run so the thread can be joined.
  cancel();
  run.join();
}

}  // namespace
}  // namespace larkspire::update
