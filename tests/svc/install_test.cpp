/*
 * Drives install and Reinstall against a scripted FakeService and records which hooks they call.
 * Each case checks the sequence of service calls, the pauses between retries and the returned
 * error. Recorded supplies hooks that log every pause, count the recovery-action calls and fail
 * the test if exit is ever called.
 */
#include "svc/install.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "test_support/fake_service.h"

namespace larkspire::svc {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using Calls = std::vector<std::string>;

struct Recorded {
  std::vector<Duration> pauses;
  int recoveries = 0;
  Error recovery_err;
  Hooks hooks() {
    return {.pause = [this](Duration d) { pauses.push_back(d); },
            .setRecovery =
                [this] {
                  ++recoveries;
                  return recovery_err;
                },
            .waitReady = [](const Context&) { return Error(); },
            .refreshRecovery = [] { return Error(); },
            .exit = [](int) { ADD_FAILURE() << "exit"; }};
  }
};

// Builds n distinct errors numbered from 1, so the returned message shows which scripted attempt
// was the last one consumed.
std::deque<Error> failures(int n) {
  std::deque<Error> out;
  for (int i = 1; i <= n; ++i) out.push_back(Error::New(Str("attempt ", i, " failed")));
  return out;
}

TEST(Install, ChangesWhatIsThereInPlaceAndRetries) {
  const Error query_failed = Error::New("access denied");
  const Error gone = ErrNotInstalled().WrapAs("service larkspire-agent is not installed");
  struct Case {
    const char* name;
    FakeService::Script script;
    Calls calls;
    size_t pauses;
    std::string err;
  };
  // The opening calls for a service that is there or may be: query, stop, then the first
  // reconfigure.
  const Calls change = {"status", "stop", "reconfigure"};
  auto with = [](Calls c, int more) {
    for (int i = 0; i < more; ++i) c.push_back("reconfigure");
    return c;
  };
  // In the last case eleven failures are scripted but only ten reconfigures appear (1 + 9), with
  // nine pauses between them. So the retries end at ten and report the tenth error, and the
  // eleventh is never used. In the unknown-status case the failed stop is ignored, and a
  // not-installed reply from reconfigure leads to a fresh install.
  const Case cases[] = {
      {"not installed: one attempt only",
       {.status = State::NotInstalled},
       {"status", "install"},
       0,
       ""},
      {"not installed, install fails: not retried",
       {.status = State::NotInstalled, .installs = failures(1)},
       {"status", "install"},
       0,
       "attempt 1 failed"},
      // Never deleted: whatever holds the old registration cannot keep a new one out.
      {"running: stopped and changed in place", {.status = State::Running}, change, 0, ""},
      {"status unknown and nothing there: made afresh",
       {.status = query_failed, .reconfigures = {gone}, .stop = Error::New("not running")},
       {"status", "stop", "reconfigure", "install"},
       0,
       ""},
      {"three failures (marked for deletion), then success",
       {.status = State::Stopped, .reconfigures = failures(3)},
       with(change, 3),
       3,
       ""},
      {"ten failures: the last error",
       {.status = State::Stopped, .reconfigures = failures(11)},
       with(change, 9),
       9,
       "attempt 10 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(c.script);
    Recorded r;
    EXPECT_EQ(install(service, r.hooks()).message(), c.err);
    EXPECT_EQ(service.Calls(), c.calls);
    // Every pause between attempts is 500ms; a case with k pauses expects exactly k of them.
    EXPECT_EQ(r.pauses, std::vector<Duration>(c.pauses, 500ms));
  }
}

TEST(Install, ReinstallSetsTheRecoveryActions) {
  {
    FakeService service;
    Recorded r;
    EXPECT_TRUE(Reinstall(service, r.hooks()).ok());
    EXPECT_EQ(r.recoveries, 1);
  }
  {
    // A failed install returns its own error unchanged and never reaches the recovery step.
    FakeService service({.installs = failures(1)});
    Recorded r;
    EXPECT_EQ(Reinstall(service, r.hooks()).message(), "attempt 1 failed");
    EXPECT_EQ(r.recoveries, 0);
  }
  {
    FakeService service;
    Recorded r;
    r.recovery_err = Error::New("the request is not supported");
    // The recovery error comes back with a prefix but still matches the original through Is.
    const Error err = Reinstall(service, r.hooks());
    EXPECT_EQ(err.message(), "set the service recovery actions: the request is not supported");
    EXPECT_TRUE(err.Is(r.recovery_err));
  }
}

}  // namespace
}  // namespace larkspire::svc
