/*
 * Tests ServiceSession and the choice of launch path against two doubles: Recorder stands in for
 * the service manager and keeps every StatusReport under a mutex, and Held is a program whose Stop
 * blocks on a Signal until the test fires it. Session tests run Run on another thread, spin until
 * the StartPending and Running reports arrive, then send controls through OnControl and, where a
 * FakeClock is given, step it to produce stop check-points. Launch tests check how
 * LaunchFromParent maps a parent name and which of RunLaunched's two callbacks is invoked for each
 * launch kind and dispatcher answer.
 */
#include "svc/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/sync.h"
#include "log/log.h"
#include "test_support/captured_log.h"

namespace larkspire::svc {
namespace {

using namespace std::chrono_literals;

// What the service manager was told, in order.
class Recorder : public StatusReporter {
 public:
  // Called from the session's thread while the test thread polls reports(), so both take mu_.
  void Report(const StatusReport& r) override {
    std::lock_guard lock(mu_);
    reports_.push_back(r);
  }
  std::vector<StatusReport> reports() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can inspect it after the lock is released while further
    // reports keep arriving.
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StatusReport> reports_;  // guarded by mu_
};

// A program whose Stop waits until the test lets it go, then answers as scripted.
struct Held : Runnable {
  Error start_err, stop_err;
  // Stop stays blocked until this fires; tests that do not time the stop fire it before Run so
  // Stop returns at once.
  Signal release;
  // Atomic because the counts are written on the Run thread and read on the test thread.
  std::atomic<int> starts{0}, stops{0};
  Error Start() override {
    ++starts;
    return start_err;
  }
  Error Stop() override {
    ++stops;
    // A background context never cancels, so only release.Fire() ends this wait, which holds the
    // session in its stop-pending phase while the clock is stepped.
    release.Wait(Context::Background());
    return stop_err;
  }
};

using Logged = testing::CapturedLog;

// Reduces reports to their phase sequence so whole sequences can be compared in one expectation.
std::vector<Phase> phases(const std::vector<StatusReport>& reports) {
  std::vector<Phase> out;
  for (const auto& r : reports) out.push_back(r.phase);
  return out;
}

TEST(ServiceSession, ReportsCheckpointsWhileStoppingAndEndsClean) {
  // The same stop is run once with Stop succeeding and once with Stop returning an error; the
  // reports must be the same apart from Abandoned and the log line.
  for (const bool stop_fails : {false, true}) {
    SCOPED_TRACE(stop_fails ? "the stop gave up on tasks" : "an orderly stop");
    Logged logged;
    FakeClock clock;
    Recorder manager;
    Held program;
    if (stop_fails) program.stop_err = Error::New("agent did not stop within 10 seconds");
    ServiceSession session(program, manager, clock);
    // Run blocks until the program has stopped, so it runs on its own thread; the lambda captures
    // session by reference, which stays valid because run.get() is reached before the loop body
    // ends.
    auto run = std::async(std::launch::async, [&] { return session.Run(); });
    while (manager.reports().size() < 2) std::this_thread::yield();
    // Start has been reported before any control is sent.
    EXPECT_EQ(phases(manager.reports()), (std::vector{Phase::StartPending, Phase::Running}));

    // true: the session accepted the Stop control.
    EXPECT_TRUE(session.OnControl(ServiceControl::Stop));
    // One check-point at once, then one a second, each promising more than the
    // program's own limit.
    ASSERT_TRUE(clock.AdvanceToNextWake());
    // After the two wakes there have been three StopPending reports: the immediate one plus one
    // per wake.
    ASSERT_TRUE(clock.AdvanceToNextWake());
    // Only now can the held Stop return and the session send its final Stopped report.
    program.release.Fire();
    // Run succeeds in both cases, even when Stop returned an error.
    EXPECT_TRUE(run.get().ok());

    const auto reports = manager.reports();
    // Two start reports, at least three StopPending and one Stopped give the minimum of 6.
    ASSERT_GE(reports.size(), 6u);
    // Checkpoints count up from 1 starting at the third report: reports[2] carries 1, reports[3]
    // carries 2, reports[4] carries 3.
    for (size_t i = 2; i + 1 < reports.size(); ++i) {
      EXPECT_EQ(reports[i].phase, Phase::StopPending);
      EXPECT_EQ(reports[i].checkpoint, i - 1);
      EXPECT_EQ(reports[i].wait_hint, 15s);
    }
    // A stop the administrator asked for stays a stop: no failure code, whatever the
    // program left behind, so the failure actions never restart it.
    EXPECT_EQ(reports.back().phase, Phase::Stopped);
    EXPECT_EQ(reports.back().specific_exit, 0u);
    // Abandoned() is true exactly when Stop returned an error.
    EXPECT_EQ(session.Abandoned(), stop_fails);
    // The abandonment line is logged only in the failing case; the whole log is printed on
    // mismatch.
    EXPECT_EQ(logged.all().find("remaining tasks were abandoned") != std::string::npos, stop_fails)
        << logged.all();
  }
}

// No clock is given; Run returns Start's error, the manager sees StartPending then Stopped with
// kStartFailed as its exit code, and Stop is never called.
TEST(ServiceSession, AFailedStartIsReportedWithItsExitCode) {
  Recorder manager;
  Held program;
  program.start_err = Error::New("no run function");
  ServiceSession session(program, manager);
  // Called directly, since a failed Start ends Run without waiting for any control.
  EXPECT_EQ(session.Run().message(), "no run function");
  const auto reports = manager.reports();
  EXPECT_EQ(phases(reports), (std::vector{Phase::StartPending, Phase::Stopped}));
  EXPECT_EQ(reports.back().specific_exit, ServiceSession::kStartFailed);
  EXPECT_EQ(program.stops, 0);
}

// Stop, Shutdown and Preshutdown are accepted and end Run; Interrogate is accepted but leaves Run
// going; Other is refused.
TEST(ServiceSession, OnlyTheManagersStopRequestsEndTheRun) {
  const struct {
    ServiceControl control;
    bool accepted, stops;
  } cases[] = {
      {ServiceControl::Stop, true, true},        {ServiceControl::Shutdown, true, true},
      {ServiceControl::Preshutdown, true, true}, {ServiceControl::Interrogate, true, false},
      {ServiceControl::Other, false, false},
  };
  for (const auto& [control, accepted, stops] : cases) {
    SCOPED_TRACE(static_cast<int>(control));
    Recorder manager;
    Held program;
    // Fired before Run so Stop returns at once in every case.
    program.release.Fire();
    ServiceSession session(program, manager);
    auto run = std::async(std::launch::async, [&] { return session.Run(); });
    while (manager.reports().size() < 2) std::this_thread::yield();
    EXPECT_EQ(session.OnControl(control), accepted);
    // Stopping controls get up to 10 seconds to end Run; for the others Run must still be going
    // after 50 ms.
    EXPECT_EQ(run.wait_for(stops ? 10s : 50ms) == std::future_status::ready, stops);
    // A non-stopping case still needs a Stop so that run.get() returns and the Run thread ends
    // before session goes out of scope.
    if (!stops) session.OnControl(ServiceControl::Stop);
    EXPECT_TRUE(run.get().ok());
  }
}

// Cases: a differently cased SERVICES.EXE still maps to ServiceManager, a longer name such as
// services.exe.bak does not, and an empty name gives Unknown rather than Prompt.
TEST(Launch, TheParentTellsAPromptFromTheManagerOrLeavesItOpen) {
  const struct {
    std::string_view parent;
    Launch launch;
  } cases[] = {
      {"services.exe", Launch::ServiceManager},
      {"SERVICES.EXE", Launch::ServiceManager},
      {"cmd.exe", Launch::Prompt},
      {"powershell.exe", Launch::Prompt},
      {"services.exe.bak", Launch::Prompt},
      {"", Launch::Unknown},
  };
  for (const auto& [parent, launch] : cases) {
    EXPECT_EQ(LaunchFromParent(parent), launch) << parent;
  }
}

// Each case gives a launch kind and the dispatcher callback's answer, and records which callbacks
// RunLaunched invoked and the error it returned.
TEST(Launch, AServiceProcessNeverMakesTheConsoleInterruptScope) {
  const Error no_dispatcher = Error::New("run as a service: access denied");
  const struct {
    const char* name;
    Launch launch;
    // true means the manager took the process, false means no manager answered, and an Error means
    // the dispatcher failed.
    Result<bool> dispatched;
    bool dispatch_asked, interrupt_made;
    std::string err;
  } cases[] = {
      {"a known prompt: no dispatcher", Launch::Prompt, true, false, true, ""},
      {"under the manager", Launch::ServiceManager, true, true, false, ""},
      // An unreadable parent must not pass for a prompt: the manager would kill a
      // service that never answers its dispatcher.
      {"parent unknown, the manager answers", Launch::Unknown, true, true, false, ""},
      {"parent unknown, no manager", Launch::Unknown, false, true, true, ""},
      {"the dispatcher fails", Launch::ServiceManager, no_dispatcher, true, false,
       "run as a service: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held program;
    program.release.Fire();
    bool dispatch_asked = false, interrupt_made = false;
    // RunLaunched receives the interrupt-context factory first and the dispatcher callback second.
    const Error err = RunLaunched(
        program, c.launch,
        [&] {
          interrupt_made = true;
          // The context is canceled before it is returned, so a program run at a prompt starts and
          // is stopped at once rather than waiting for a real interrupt.
          auto [ended, end] = WithCancel(Context::Background());
          end();
          return ended;
        },
        [&] {
          dispatch_asked = true;
          return c.dispatched;
        });
    // Successful cases expect an empty message; the failing dispatcher's error is returned
    // unchanged.
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(dispatch_asked, c.dispatch_asked);
    EXPECT_EQ(interrupt_made, c.interrupt_made);
    // At a prompt the program ran and stopped on the interrupt.
    EXPECT_EQ(program.starts.load(), c.interrupt_made ? 1 : 0);
  }
}

}  // namespace
}  // namespace larkspire::svc
