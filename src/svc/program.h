// The program the service wrapper starts and stops: the agent's main function on a run
// task of its own, which first waits until the service manager shows the service running
// and rewrites the recovery actions. An agent that returns without being asked ends the
// process with status 1, so that the service manager's recovery actions restart it.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "svc/platform.h"
#include "svc/service.h"

namespace larkspire::svc {

struct ProgramOptions {
  // The agent's main function; empty for the control commands, which never start it.
  std::function<Error(const Context&)> run;
  Hooks hooks = PlatformHooks();
  const Clock* clock = &Clock::Real();  // times Stop's wait
};

class Program : public Runnable {
 public:
  // How long Stop waits for the run task. The Windows wrapper's stop-pending wait hint
  // stays above it.
  static constexpr Duration kStopWait = std::chrono::seconds(10);

  explicit Program(ProgramOptions options);
  // Joins a finished run task. One that has not finished (Stop gave up on it) is left to
  // end with the process.
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the run task with a context of its own and returns at once.
  // "no run function" without one.
  Error Start() override;
  // Cancels the run task and waits at most kStopWait for it:
  // "agent did not stop within 10 seconds". Nothing to do before Start.
  Error Stop() override;

  // Ends once the run task has finished; never before Start.
  const Context& done() const { return done_; }

 private:
  ProgramOptions options_;
  std::optional<CancelFunc> cancel_;  // set by Start, before the run task begins
  Context done_ = Context::Background();
  std::thread task_;
};

}  // namespace larkspire::svc
