/*
 * Implements the scope tree. Each scope is a State that holds its error, its live children and its
 * callbacks under one mutex. Cancelling sets the error once, then ends the children with the same
 * error, runs the callbacks, and unlinks the scope from its parent. Deadlines go to one detached
 * timer thread for the whole process, which holds scopes only weakly and cancels each one when its
 * time comes. A child takes the earlier of its parent's deadline and its own, so a timer is added
 * only when its own deadline is the earlier one.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspire {

namespace {

// One callback registered with OnDone. Its own mutex lets a Registration being destroyed
// wait for a callback that is running on another thread.
struct Callback {
  std::mutex mu;
  std::function<void()> fn;
  // Set once the callback has run or its registration was reset, so it runs at most once.
  bool removed = false;  // guarded by mu
};

}  // namespace

struct Context::State {
  const bool cancellable;
  std::optional<SteadyTime> deadline;  // fixed at creation
  std::weak_ptr<State> parent;         // fixed at creation

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  Error err;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  uint64_t next_id = 1;

  explicit State(bool c) : cancellable(c) {}
};

namespace {

using State = Context::State;

void CancelState(const std::shared_ptr<State>& s, const Error& err) {
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  {
    std::lock_guard lock(s->mu);
    // The first error wins, and later cancels and deadlines do nothing.
    if (s->err) return;
    s->err = err;
    // Children and callbacks are taken out under the lock and handled after it is released, so a
    // callback can query this scope without deadlocking.
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child, err);
  }
  for (auto& [id, cb] : callbacks) {
    // cb->mu is held while fn runs, which is what makes Registration::Reset wait for a running
    // callback.
    std::lock_guard lock(cb->mu);
    if (!cb->removed) {
      cb->removed = true;
      cb->fn();
    }
  }
  // A finished scope no longer needs its parent to reach it.
  if (auto parent = s->parent.lock()) {
    std::lock_guard lock(parent->mu);
    std::erase_if(parent->children, [&](const std::weak_ptr<State>& w) {
      auto p = w.lock();
      return !p || p == s;
    });
  }
}

// Fires deadlines. One thread for the process, started on first use; it never ends, and
// the object is never destroyed, so scopes with deadlines may outlive static destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // It is allocated and never deleted, so the detached thread never touches a destroyed object.
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(SteadyTime when, const std::shared_ptr<State>& s) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, s);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = first->second;
      pending_.erase(first);
      // The lock is released while cancelling, because CancelState runs callbacks, and a callback
      // may itself add a deadline.
      lock.unlock();
      if (auto s = weak.lock()) CancelState(s, errors::DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<State>> pending_;  // guarded by mu_
  bool started_ = false;                                     // guarded by mu_
};

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent,
                                std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<State>(true);
  child->deadline = parent->deadline;
  // For example, with a parent due in 10s, asking for 5s gives 5s, while asking for 20s keeps 10s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  // A non-cancellable parent never ends, so the child needs no link to it.
  if (!parent->cancellable) return child;
  child->parent = parent;
  Error parent_err;
  {
    std::lock_guard lock(parent->mu);
    parent_err = parent->err;
    if (!parent_err) parent->children.push_back(child);
  }
  // A parent that has already ended ends the child at once with the same error.
  if (parent_err) CancelState(child, parent_err);
  return child;
}

}  // namespace

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
  std::shared_ptr<Callback> cb;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(impl_->id);
  }
  {
    // Waits here while the callback runs on the cancelling thread.
    std::lock_guard lock(impl_->cb->mu);
    // Marking the callback removed covers a CancelState that has already taken the callback map
    // out. That CancelState then skips the callback instead of running it.
    impl_->cb->removed = true;
  }
  impl_.reset();
}

Context Context::Background() {
  // The root shared_ptr is leaked so Background stays usable during static destruction.
  static const auto* root = new std::shared_ptr<State>(std::make_shared<State>(false));
  return Context(*root);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return s_->deadline; }

bool Context::SleepFor(Duration d) const {
  return SleepUntil(std::chrono::steady_clock::now() + d);
}

bool Context::SleepUntil(SteadyTime t) const {
  std::unique_lock lock(s_->mu);
  if (!s_->cancellable) {
    // Nothing ends the background scope: a plain sleep.
    lock.unlock();
    std::this_thread::sleep_until(t);
    return true;
  }
  // wait_until with a predicate returns the predicate's value. This is therefore true only when
  // the time ran out while the scope was still live.
  return !s_->cv.wait_until(lock, t, [&] { return static_cast<bool>(s_->err); });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  // Nothing ends a non-cancellable scope, so fn is dropped and an empty registration is returned.
  if (!s_->cancellable) return reg;
  auto cb = std::make_shared<Callback>();
  cb->fn = std::move(fn);
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      reg.impl_ = std::make_unique<Registration::Impl>();
      reg.impl_->state = s_;
      reg.impl_->id = s_->next_id++;
      reg.impl_->cb = cb;
      s_->callbacks.emplace(reg.impl_->id, cb);
      return reg;
    }
  }
  // The scope has already ended, so fn runs here, outside the lock, and the registration stays
  // empty.
  cb->fn();
  return reg;
}

void CancelFunc::operator()() const {
  // A default CancelFunc holds no state, and a repeated call stops at CancelState's first-error
  // check.
  if (s_) CancelState(s_, errors::Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.s_, std::nullopt);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto child = NewChild(parent.s_, deadline);
  // When an ancestor's earlier deadline won, no timer is added, because that ancestor's end
  // reaches this child through the tree.
  if (child->deadline == deadline) {
    // A deadline that has already passed ends the scope before it is returned.
    if (deadline <= std::chrono::steady_clock::now()) {
      CancelState(child, errors::DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(deadline, child);
    }
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace larkspire
