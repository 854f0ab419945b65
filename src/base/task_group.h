// Threads that are always joined: Go starts a task, Wait joins every task started so far.
// Finished tasks are joined as new ones start, so a long-running group of short tasks
// (one per job) does not pile up thread handles.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace larkspire {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      tasks_.push_back({std::move(t), std::move(done)});
    }
    for (auto& f : finished) f.thread.join();  // already at their end
  }

  // Joins every task started so far, including ones started while waiting.
  void Wait() {
    for (;;) {
      std::list<Task> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;          // guards tasks_
  std::list<Task> tasks_;  // started and not yet joined
};

}  // namespace larkspire
