// Time as a dependency: code that reads the time or waits takes a Clock, so tests drive
// time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"

namespace larkspire {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for records and timestamps.
  virtual SystemTime Now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual SteadyTime Monotonic() const = 0;
  // Waits for d or until ctx ends; true if the full time passed.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;

  // The process's real clock. noexcept because options structs take it as a default
  // member value, where a call that may throw makes GCC 12 (-O3) warn that their
  // std::function members may be destroyed uninitialised.
  static const Clock& Real() noexcept;
};

// A scope derived from `parent` that also ends once `d` has passed on `clock`: a time
// limit that follows an injected clock. Fired() tells whether the limit ended it.
class ClockLimit {
 public:
  ClockLimit(const Context& parent, const Clock& clock, Duration d);
  ~ClockLimit();  // ends the scope and joins its timer
  ClockLimit(const ClockLimit&) = delete;
  ClockLimit& operator=(const ClockLimit&) = delete;

  const Context& ctx() const { return ctx_; }
  bool Fired() const;

 private:
  Context parent_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<bool> fired_{false};  // set by the timer of a clock other than the real one
  std::thread timer_;
};

// A clock that moves only when Advance is called. Sleepers wake when the time they wait
// for is reached or their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime{} + std::chrono::hours(24 * 365 * 56));

  SystemTime Now() const override;
  SteadyTime Monotonic() const override;
  bool Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  // Waits (in real time, at most `timeout`) for a sleeper, moves the time exactly to the
  // earliest wake-up, and returns once every sleeper due by then has woken. Lets a test
  // walk a task through its waits one by one. False if nobody slept in time.
  bool AdvanceToNextWake(Duration timeout = std::chrono::seconds(10));
  // Number of threads currently inside Sleep; lets a test wait until a task is parked.
  int Sleepers() const;
  // Blocks until at least n threads sleep (or the real timeout passes); true on success.
  bool WaitForSleepers(int n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration elapsed_{0};                    // guarded by mu_
  mutable std::multiset<Duration> wakes_;  // guarded by mu_: one entry per sleeper
  const SystemTime start_;
};

}  // namespace larkspire
