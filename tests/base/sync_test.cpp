/*
 * Exercises the concurrency helpers from real threads: a bounded queue with non-blocking, waiting
 * and closing operations, a wait group, a one-shot signal, a run-once guard and a task group.
 * Short sleeps and timeouts force the waiting paths.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace larkspire {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, OfferNeverBlocksAndFailsWhenFull) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  // The capacity is 3, so the fourth offer is refused at once rather than waiting.
  EXPECT_FALSE(q.TryPush(4));
  q.PushFront(0);  // a failed write goes back first, even past the capacity
  EXPECT_EQ(q.Size(), 4u);
  std::vector<int> got;
  while (auto v = q.TryPop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BoundedQueue, PopWaitsForItemOrCancel) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread producer([&] {
    // The sleep makes Pop block on an empty queue first, so the wake-up by a later push is tested.
    std::this_thread::sleep_for(5ms);
    q.TryPush(42);
  });
  EXPECT_EQ(q.Pop(ctx), 42);
  producer.join();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  // The queue is empty again, so only the cancel from the other thread can end this Pop, and it
  // then gives nullopt.
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  canceller.join();
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
  for (auto& t : threads) t.join();
}

TEST(WaitGroup, WaitWithContextGivesUp) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  // The count is still one, so only the 5ms timeout ends this wait and it reports false. After
  // Done the wait returns true at once, even without a deadline.
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context::Background()));
}

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  std::thread waiter([&] { EXPECT_TRUE(s.Wait(Context::Background())); });
  EXPECT_TRUE(s.Fire());
  // Only the first Fire reports true. The waiter may start before or after it, and Wait must
  // return true either way.
  EXPECT_FALSE(s.Fire());
  waiter.join();
  EXPECT_TRUE(s.Fired());
}

TEST(Once, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once.Do([&] { ++runs; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace larkspire

namespace larkspire {
namespace {

TEST(BoundedQueue, PushWaitsForRoomAndCloseEndsTheStream) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(Context::Background(), 1));
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(Context::Background(), 2));  // waits until 1 is taken
    q.Close();
  });
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);  // closed and drained
  producer.join();
  EXPECT_FALSE(q.Push(Context::Background(), 3));
}

TEST(BoundedQueue, PushGivesUpWhenTheContextEnds) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  EXPECT_FALSE(q.Push(ctx, 2));
  // The refused value must not have been stored.
  EXPECT_EQ(q.Size(), 1u);
}

}  // namespace
}  // namespace larkspire

#include "base/task_group.h"

namespace larkspire {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  TaskGroup group;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 20; ++i) {
    group.Go([&] {
      ++ran;
      // Tasks started from inside a task must also be joined by Wait, so the count reaches 20
      // outer plus 20 inner.
      group.Go([&] { ++ran; });
    });
  }
  group.Wait();
  EXPECT_EQ(ran, 40);
}

}  // namespace
}  // namespace larkspire
