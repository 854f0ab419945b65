/*
 * Exercises scopes made by WithCancel, WithTimeout and WithDeadline, each returned with its cancel
 * function. It covers how an end passes from parent to child, OnDone registrations, sleeps that a
 * cancel interrupts, and the FakeClock and ClockLimit timing helpers.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsScopeAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle scope ends it and every scope below it, while the parent stays live.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(errors::Canceled()));

  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(errors::Canceled()));
}

TEST(Context, ChildOfEndedScopeStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  bool ran = false;
  // Registering on a scope that has already ended runs the callback at once, inside OnDone.
  auto reg = child.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, DeadlineFiresAndIsInheritedAsTheEarlier) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // The child asked for an hour but inherits the parent's 20ms deadline, the earlier of the two.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  // The child ended because its parent's deadline passed, and it reports the deadline error, not a
  // cancel.
  EXPECT_TRUE(child.Err().Is(errors::DeadlineExceeded()));
  EXPECT_TRUE(parent.Err().Is(errors::DeadlineExceeded()));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.Err().Is(errors::DeadlineExceeded()));
}

TEST(Context, SleepWakesAtOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));  // would hang the test if the wake-up were lost
  t.join();
  // Once a scope has ended, any sleep on it returns false, however short.
  EXPECT_TRUE(ctx.SleepFor(1ms) == false);
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs = 0;
  {
    // Dropping the registration at the end of this block removes the callback.
    auto reg = ctx.OnDone([&] { ++runs; });
  }
  auto kept = ctx.OnDone([&] { runs += 10; });
  cancel();
  cancel();  // a second cancel changes nothing
  // The result is 10, not 20, because the second cancel did not run the kept callback again.
  EXPECT_EQ(runs, 10);
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result = -1;
  std::thread t([&] { result = clock.Sleep(ctx, 30s) ? 1 : 0; });
  // Waiting for the sleeper makes sure the advance below counts against its 30 seconds.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, -1);
  // 29s plus 1s reaches the full 30s, so Sleep returns true.
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result, 1);

  std::thread t2([&] { result = clock.Sleep(ctx, 30s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t2.join();
  EXPECT_EQ(result, 0);
}

// A limit tells its own end from its parent's, on the real clock (a scope deadline) and
// on an injected one (a timer).
TEST(ClockLimit, FiredOnlyWhenItsOwnTimeRanOut) {
  using namespace std::chrono_literals;
  {
    ClockLimit limit(Context::Background(), Clock::Real(), 1ms);
    EXPECT_FALSE(limit.ctx().SleepFor(10s));
    // The limit's own 1ms ran out, so the long sleep ended early and Fired is true.
    EXPECT_TRUE(limit.Fired());
  }
  {
    auto [parent, cancel] = WithCancel(Context::Background());
    ClockLimit limit(parent, Clock::Real(), 10s);
    cancel();
    EXPECT_TRUE(limit.ctx().Done());
    // The scope ended through the parent's cancel, not its own time, so Fired stays false.
    EXPECT_FALSE(limit.Fired());
  }
  {
    auto [parent, cancel] = WithTimeout(Context::Background(), 1ms);
    ClockLimit limit(parent, Clock::Real(), 10s);
    EXPECT_FALSE(limit.ctx().SleepFor(10s));
    EXPECT_FALSE(limit.Fired());
  }
  {
    FakeClock clock;
    ClockLimit limit(Context::Background(), clock, 5s);
    // The limit's timer waits on the fake clock as a sleeper; only advancing the full 5s fires it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_FALSE(limit.Fired());
    clock.Advance(5s);
    EXPECT_FALSE(limit.ctx().SleepFor(10s));
    EXPECT_TRUE(limit.Fired());
  }
}

}  // namespace
}  // namespace larkspire
