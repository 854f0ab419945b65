/*
 * Implements the real clock, the time limit that follows any clock, and the hand-driven test
 * clock. The real clock defers to the standard clocks and to context sleeps. ClockLimit uses a
 * context deadline for the real clock and, for any other clock, a timer thread that sleeps on it.
 * FakeClock keeps the elapsed time and a multiset of wake times under one mutex, and one condition
 * variable wakes both the sleepers and the test helpers that wait for them.
 */
#include "base/clock.h"

#include <algorithm>
#include <tuple>

namespace larkspire {

namespace {
class RealClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) const override { return ctx.SleepFor(d); }
};
}  // namespace

const Clock& Clock::Real() noexcept {
  static const RealClock clock;
  return clock;
}

ClockLimit::ClockLimit(const Context& parent, const Clock& clock, Duration d) : parent_(parent) {
  if (&clock == &Clock::Real()) {
    // The scope's own deadline keeps real time; no timer thread needed.
    std::tie(ctx_, cancel_) = WithTimeout(parent, d);
    return;
  }
  std::tie(ctx_, cancel_) = WithCancel(parent);
  // The thread captures this, so the destructor cancels and joins it before the members are
  // destroyed. A sleep cut short by that cancel leaves fired_ false.
  timer_ = std::thread([this, &clock, d] {
    if (clock.Sleep(ctx_, d)) {
      fired_ = true;
      cancel_();
    }
  });
}

ClockLimit::~ClockLimit() {
  cancel_();
  if (timer_.joinable()) timer_.join();
}

bool ClockLimit::Fired() const {
  if (timer_.joinable()) return fired_.load();
  // The deadline ended the scope, and not the parent's own end.
  return ctx_.Err().Is(errors::DeadlineExceeded()) && !parent_.Done();
}

FakeClock::FakeClock(SystemTime start) : start_(start) {}

SystemTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

SteadyTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return SteadyTime{} + elapsed_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  // Registered before taking mu_: a context that has already ended runs the callback here.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const Duration until = elapsed_ + d;
  // The entry and the notify let WaitForSleepers and AdvanceToNextWake see this sleeper.
  auto entry = wakes_.insert(until);
  cv_.notify_all();
  cv_.wait(lock, [&] { return elapsed_ >= until || ctx.Done(); });
  wakes_.erase(entry);
  const bool full = elapsed_ >= until;
  lock.unlock();
  // Wakes AdvanceToNextWake, which waits for every due entry to leave wakes_.
  cv_.notify_all();
  return full;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  cv_.notify_all();
}

bool FakeClock::AdvanceToNextWake(Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !wakes_.empty(); })) return false;
  // Time never moves back. With elapsed at 5s and the earliest wake at 3s, it stays at 5s, and
  // that sleeper is already due.
  elapsed_ = std::max(elapsed_, *wakes_.begin());
  cv_.notify_all();
  cv_.wait(lock, [&] { return wakes_.empty() || *wakes_.begin() > elapsed_; });
  return true;
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(wakes_.size());
}

bool FakeClock::WaitForSleepers(int n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(wakes_.size()) >= n; });
}

}  // namespace larkspire
