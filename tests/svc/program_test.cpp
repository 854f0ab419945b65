/*
 * Exercises Program's lifecycle with Doubles, hooks that never reach a service manager and record
 * the process exit. Start returns while the agent still runs; after the readiness wait the
 * recovery actions are refreshed and the run function gets a context that Stop ends. The tests pin
 * down which hooks fire on each path. A stop during the readiness wait skips both the run and the
 * refresh. A stop that outlasts its ten-second limit returns an error but leaves the agent to
 * finish. An agent returning on its own, with or without an error, logs an error and exits with
 * code 1.
 */
#include "svc/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/sync.h"
#include "log/log.h"
#include "test_support/captured_log.h"

namespace larkspire::svc {
namespace {

using namespace std::chrono_literals;

// Hooks that never touch a service manager and record the process exit.
struct Doubles {
  // Atomic because the hooks run on the agent's thread while the test reads these counters.
  std::atomic<int> exits{0}, exit_code{-1}, refreshes{0};
  Error ready_err, refresh_err;
  bool block_ready = false;  // the readiness wait lasts until the run context ends

  Hooks hooks() {
    return {.pause = [](Duration) {},
            .setRecovery = [] { return Error(); },
            .waitReady =
                [this](const Context& ctx) {
                  // Blocking here lets a test call Stop while Start is still waiting for
                  // readiness.
                  if (block_ready) {
                    ctx.Wait();
                    return ctx.Err();
                  }
                  return ready_err;
                },
            .refreshRecovery =
                [this] {
                  ++refreshes;
                  return refresh_err;
                },
            .exit =
                [this](int code) {
                  exit_code = code;
                  ++exits;
                }};
  }
};

using Logged = testing::CapturedLog;

TEST(Program, WithoutRunFunctionStartsNothing) {
  Doubles d;
  Program p({.hooks = d.hooks()});
  EXPECT_EQ(p.Start().message(), "no run function");
  EXPECT_TRUE(p.Stop().ok());
  // With no run function nothing starts, so Stop has nothing to end and no refresh happens.
  EXPECT_EQ(d.refreshes, 0);
}

TEST(Program, StopEndsTheAgentItStarted) {
  Doubles d;
  Logged logged;
  std::atomic<bool> ran{false};
  Program p({.run =
                 [&](const Context& ctx) {
                   ran = true;
                   ctx.Wait();
                   return Error();
                 },
             .hooks = d.hooks()});
  ASSERT_TRUE(p.Start().ok());
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_TRUE(p.done().Done());
  EXPECT_TRUE(ran);
  // One refresh per started agent; no exit and no log line, because the end was asked for.
  EXPECT_EQ(d.refreshes, 1);
  EXPECT_EQ(d.exits, 0);
  EXPECT_EQ(logged.all(), "");
}

TEST(Program, StopDuringTheReadinessWaitRunsNothing) {
  Doubles d;
  d.block_ready = true;
  std::atomic<bool> ran{false};
  Program p({.run =
                 [&](const Context&) {
                   ran = true;
                   return Error();
                 },
             .hooks = d.hooks()});
  ASSERT_TRUE(p.Start().ok());
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_TRUE(p.done().Done());
  EXPECT_FALSE(ran);
  // The refresh comes only after readiness, so a stop during the wait leaves it at zero.
  EXPECT_EQ(d.refreshes, 0);
  EXPECT_EQ(d.exits, 0);
}

TEST(Program, StopGivesUpOnAnAgentThatDoesNotEnd) {
  Doubles d;
  FakeClock clock;
  Signal release;
  auto p = std::make_unique<Program>(ProgramOptions{.run =
                                                        [&](const Context&) {
                                                          // Ignores the context, so Stop's request cannot end
                                                          // it; only release does.
                                                          release.Wait(Context::Background());
                                                          return Error();
                                                        },
                                                    .hooks = d.hooks(),
                                                    .clock = &clock});
  ASSERT_TRUE(p->Start().ok());
  auto stop = std::async(std::launch::async, [&] { return p->Stop(); });
  // Stop waits on the fake clock; jumping to its next wake fires the ten-second limit at once
  // instead of in real time.
  ASSERT_TRUE(clock.AdvanceToNextWake());
  EXPECT_EQ(stop.get().message(), "agent did not stop within 10 seconds");
  EXPECT_FALSE(p->done().Done());
  // The late agent finishes on its own; it was asked to stop, so it is no failure.
  release.Fire();
  p->done().Wait();
  p.reset();
  EXPECT_EQ(d.exits, 0);
}

TEST(Program, AnAgentEndingUnaskedEndsTheProcess) {
  // Both an empty and a real error count as an unexpected end, because nobody called Stop.
  for (const Error& returned : {Error(), Error::New("config.json: broken")}) {
    SCOPED_TRACE(returned.message());
    Doubles d;
    Logged logged;
    Program p({.run = [&](const Context&) { return returned; }, .hooks = d.hooks()});
    ASSERT_TRUE(p.Start().ok());
    p.done().Wait();
    EXPECT_EQ(d.exits, 1);
    EXPECT_EQ(d.exit_code, 1);
    const std::string log = logged.all();
    // For the empty error the expected text ends in "err":"", so the field is matched in both
    // cases.
    EXPECT_NE(log.find(R"("level":"ERROR","msg":"agent stopped unexpectedly","err":")" +
                       returned.message() + "\""),
              std::string::npos)
        << log;
  }
}

TEST(Program, ReadinessAndRecoveryFailuresOnlyWarn) {
  struct Case {
    bool ready_fails, refresh_fails;
    const char* warning;
  };
  for (const Case& c : {Case{true, false,
                             "could not confirm that the service manager sees the agent running, "
                             "starting anyway"},
                        Case{false, true, "could not reapply the service recovery actions"}}) {
    SCOPED_TRACE(c.warning);
    Doubles d;
    if (c.ready_fails) d.ready_err = Error::New("deadline exceeded");
    if (c.refresh_fails) d.refresh_err = Error::New("access denied");
    Logged logged;
    Signal ran;
    Program p({.run =
                   [&](const Context& ctx) {
                     ran.Fire();
                     ctx.Wait();
                     return Error();
                   },
               .hooks = d.hooks()});
    ASSERT_TRUE(p.Start().ok());
    ASSERT_TRUE(ran.Wait(Context::Background()));
    EXPECT_TRUE(p.Stop().ok());
    const auto lines = logged.sink->Lines();
    // The warning is the only line: neither failure keeps the agent from running, and the
    // requested stop logs nothing.
    ASSERT_EQ(lines.size(), 1u) << logged.all();
    EXPECT_NE(lines[0].find(std::string(R"("level":"WARN","msg":")") + c.warning + R"(","err":")"),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace larkspire::svc
