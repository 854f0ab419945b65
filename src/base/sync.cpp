/*
 * Out-of-line WaitGroup and Signal: each guards its count or flag with its own mutex and wakes
 * waiters through its condition variable. The Context waits register an OnDone callback that takes
 * the mutex before notifying, so the wake-up cannot fall between a waiter's predicate check and
 * its sleep.
 */
#include "base/sync.h"

namespace larkspire {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero;
  {
    std::lock_guard lock(mu_);
    zero = --count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0 || ctx.Done(); });
  // Reports whether the count reached zero, so a zero count wins even when ctx has ended too.
  return count_ <= 0;
}

bool Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::Wait(const Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

}  // namespace larkspire
