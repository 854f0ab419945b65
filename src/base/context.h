// Cancellation contexts: a tree of scopes that end by cancellation or deadline.
//
// A Context is cheap to copy and shared between threads. Cancelling a scope ends it and
// every scope derived from it; a derived scope never outlives its parent's deadline. Waits
// (SleepFor, Wait, OnDone callbacks) wake at once when the scope ends, so long-running
// tasks stop promptly on shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace larkspire {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class CancelFunc;

class Context {
 public:
  // A scope that is never cancelled and has no deadline.
  static Context Background();

  // True once the scope was cancelled or its deadline passed.
  bool Done() const;

  // errors::Canceled() or errors::DeadlineExceeded() once done (possibly wrapped with a
  // cause given to Cancel); success while live.
  Error Err() const;

  std::optional<SteadyTime> Deadline() const;

  // Blocks until the scope ends or the time passes. Returns true if the full time passed,
  // false if the scope ended first.
  bool SleepFor(Duration d) const;
  bool SleepUntil(SteadyTime t) const;

  // Blocks until the scope ends.
  void Wait() const;

  // Runs fn once when the scope ends, on the thread that ends it (at once, on this
  // thread, if it already has). Keep fn short and non-blocking. Destroying the returned
  // registration removes fn if it has not run yet and waits for a running fn to finish.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Ends the scope it came from. Calling it again, or after the deadline, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace larkspire
