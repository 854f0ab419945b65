// Small synchronisation tools: a bounded queue whose producers never block, a wait group,
// a one-shot signal and a once-guard. Every wait takes a Context and ends when it does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace larkspire {

// FIFO queue of at most `capacity` items. TryPush never blocks: it fails when full.
// A queue can be closed by its producer: consumers then drain what is left and see the
// end (Pop returns nullopt).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds at the back; false when the queue is full.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room, then adds at the back; false if ctx ended or the queue was closed.
  // For a producer task that should keep pace with its consumer rather than drop or
  // merge (a watcher handing over batches), never for a caller that must not block.
  bool Push(const Context& ctx, T item) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || ctx.Done(); });
      if (closed_ || ctx.Done()) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Ends the stream: consumers drain what is queued, then Pop returns nullopt.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Puts an item back at the front (a write that failed and must go first next time).
  // May exceed the capacity by the items put back, so nothing accepted is ever lost.
  void PushFront(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_front(std::move(item));
    }
    cv_.notify_one();
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    auto item = PopLocked();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  // Waits for an item; nullopt once ctx ends.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    auto item = PopLocked();
    lock.unlock();
    cv_.notify_all();  // room for a waiting Push
    return item;
  }

  // Removes everything; returns how many items were dropped.
  size_t Clear() {
    std::lock_guard lock(mu_);
    size_t n = items_.size();
    items_.clear();
    return n;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False if ctx ended first.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Raised once, never lowered. Waiters wake when it is raised.
class Signal {
 public:
  // Raises the signal; true for the call that actually raised it.
  bool Fire();
  bool Fired() const;
  // True once raised; false if ctx ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// Runs a function at most once, even when called from several threads.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, fn); }

 private:
  std::once_flag flag_;
};

}  // namespace larkspire
