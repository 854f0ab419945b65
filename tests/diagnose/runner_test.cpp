/*
 * Tests RunChecks, ExitStatus and the text and JSON writers of findings. Checks run in order, each
 * under its own limit and under a limit on the whole run, both timed by an injected clock. In the
 * timing tests, RunChecks blocks on its own thread while the main thread waits for the expected
 * number of sleepers and then advances the clock, so each jump lands on a wait that is already
 * pending.
 */
#include "diagnose/runner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace larkspire::diagnose {
namespace {

using namespace std::chrono_literals;

// An answer at once. Its limit is far beyond any thread start, even under Wine on a busy
// machine: only the tests with a fake clock are about limits.
Check fixed(std::string name, Outcome outcome) {
  return {std::move(name), 60s, [outcome](const Context&) { return outcome; }};
}

// Waits for its context like a network call with no answer.
Check hanging(std::string name, Duration limit) {
  return {std::move(name), limit, [](const Context& ctx) {
            // Blocks until the runner ends the context; the tests expect a failure finding here,
            // so this text is never what gets reported.
            ctx.Wait();
            return Ok("answered after all");
          }};
}

void waitForSleepers(const FakeClock& clock, int n) {
  // Polls for up to about ten seconds (10000 tries of 1ms), then fails the assertion if the
  // sleepers never arrived.
  for (int i = 0; i < 10000 && clock.Sleepers() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(clock.Sleepers(), n);
}

TEST(Runner, KeepsOrderAndStatusesAndExitsByTheWorstOne) {
  struct Case {
    std::vector<Outcome> outcomes;
    // A warning alone still exits 0, any failure makes it 1, and a run with no checks exits 0.
    int exit;
  } cases[] = {
      {{Ok("a"), Ok("b")}, 0},
      {{Ok("a"), Warn("b", "do b")}, 0},
      {{Warn("a", "do a"), Fail("b", "do b"), Ok("c")}, 1},
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<Check> checks;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      checks.push_back(fixed("check " + std::to_string(i), c.outcomes[i]));
    }
    auto findings = RunChecks(Context::Background(), checks);
    ASSERT_EQ(findings.size(), c.outcomes.size());
    for (size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i].name, "check " + std::to_string(i));
      EXPECT_EQ(findings[i].outcome.status, c.outcomes[i].status);
      EXPECT_EQ(findings[i].outcome.detail, c.outcomes[i].detail);
    }
    EXPECT_EQ(ExitStatus(findings), c.exit);
  }
}

TEST(Runner, ACheckPastItsLimitFailsAndTheNextOneStillRuns) {
  FakeClock clock;
  std::vector<Finding> findings;
  std::thread run([&] {
    findings = RunChecks(Context::Background(), {hanging("dns", 3s), fixed("after", Ok("fine"))},
                         {.total = 28s, .clock = &clock});
  });
  // Both limits wait before the time moves: the earliest is the check's own.
  waitForSleepers(clock, 2);
  // The pending wakes are at 3s and 28s, so one advance reaches 3s: the hanging check fails and
  // the next check runs without further waiting.
  ASSERT_TRUE(clock.AdvanceToNextWake());
  run.join();
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].outcome.status, Status::kFail);
  EXPECT_EQ(findings[0].outcome.detail, "did not finish within 3s");
  EXPECT_EQ(findings[1].outcome.status, Status::kOk);
  EXPECT_EQ(ExitStatus(findings), 1);
}

TEST(Runner, TheOverallLimitEndsTheRunningCheckAndSkipsTheRest) {
  FakeClock clock;
  std::vector<Finding> findings;
  std::thread run([&] {
    findings = RunChecks(Context::Background(),
                         {hanging("first", 20s), hanging("second", 20s), fixed("third", Ok("x"))},
                         {.total = 28s, .clock = &clock});
  });
  waitForSleepers(clock, 2);
  ASSERT_TRUE(clock.AdvanceToNextWake());  // 20 s: the first check's limit
  waitForSleepers(clock, 2);
  ASSERT_TRUE(clock.AdvanceToNextWake());  // 28 s: the whole run's, inside the second's
  run.join();
  // The second check started at 20s and could have run until 40s, but the run's 28s ends it first;
  // the third never starts and still gets a failed finding.
  ASSERT_EQ(findings.size(), 3u);
  for (const Finding& f : findings) EXPECT_EQ(f.outcome.status, Status::kFail) << f.name;
  EXPECT_EQ(findings[2].outcome.detail, "not run: the diagnosis ran out of time");
}

TEST(Runner, ACheckThatThrowsFails) {
  auto findings = RunChecks(
      Context::Background(),
      {{"boom", 1s, [](const Context&) -> Outcome { throw std::runtime_error("bad input"); }}});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].outcome.status, Status::kFail);
  EXPECT_EQ(findings[0].outcome.detail, "the check stopped: bad input");
}

TEST(Output, TextHasOneLinePerCheckWithWhatToDo) {
  std::ostringstream out;
  WriteText(out, {{"config", Ok("fine")}, {"ledger", Fail("damaged", "move it aside")}});
  // Status names are padded to six characters. The ok line, which has no action, gets no
  // parenthesised advice.
  EXPECT_EQ(out.str(),
            "ok    config: fine\n"
            "fail  ledger: damaged (what to do: move it aside)\n");
}

TEST(Output, JSONIsOneDocumentWithEveryField) {
  std::ostringstream out;
  WriteJSON(out, {{"config", Ok("fine")}, {"clock", Warn("2m ahead", "set the time")}});
  auto doc = nlohmann::json::parse(out.str());
  // A warning leaves "ok" true and writes an empty action as an empty string; the next document
  // shows that a failure turns "ok" false.
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"ok": true, "checks": [
      {"name": "config", "status": "ok", "detail": "fine", "action": ""},
      {"name": "clock", "status": "warn", "detail": "2m ahead", "action": "set the time"}]})"));
  std::ostringstream failed;
  WriteJSON(failed, {{"ledger", Fail("damaged", "move it aside")}});
  EXPECT_FALSE(nlohmann::json::parse(failed.str())["ok"].get<bool>());
}

}  // namespace
}  // namespace larkspire::diagnose
