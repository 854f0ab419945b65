// One run of the program under the Windows service manager, as the manager sees it: the
// states reported (start pending, running, stop pending with check-points, stopped), the
// control requests that stop it, and how the process was started in the first place. The
// decisions live here, platform-neutral; the Windows wrapper only turns them into
// SetServiceStatus calls and answers the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "svc/service.h"

namespace larkspire::svc {

enum class Phase { StartPending, Running, StopPending, Stopped };

struct StatusReport {
  Phase phase = Phase::StartPending;
  std::uint32_t checkpoint = 0;
  Duration wait_hint{0};
  // Non-zero only for a start that failed: the manager records it and, with the failure
  // actions, restarts the service. A stop the administrator asked for always ends clean.
  std::uint32_t specific_exit = 0;
};

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const StatusReport& report) = 0;
};

// The manager's requests, as far as the service tells them apart.
enum class ServiceControl { Stop, Shutdown, Preshutdown, Interrogate, Other };

class ServiceSession {
 public:
  // The exit code recorded for a start that failed.
  static constexpr std::uint32_t kStartFailed = 1;
  static constexpr Duration kStartWaitHint = std::chrono::seconds(5);
  // A check-point every second while the program stops, each promising this much more:
  // longer than the program's own limit, so the manager never gives up on a stop first.
  static constexpr Duration kCheckpointEvery = std::chrono::seconds(1);
  static constexpr Duration kStopWaitHint = std::chrono::seconds(15);

  ServiceSession(Runnable& program, StatusReporter& reporter, const Clock& clock = Clock::Real());
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // A control request from the manager's dispatcher thread: stop, shutdown and
  // preshutdown end the run; false for a request the service does not take.
  bool OnControl(ServiceControl control);

  // The service's own thread, from the manager's start request to the final "stopped":
  // a failing start is returned (and reported with kStartFailed); a stop that the
  // program could not finish in time is logged and still reported as a clean stop, so
  // the manager neither counts a failure nor restarts what the administrator stopped.
  Error Run();

  // True when the program's stop gave up on tasks still running: the process must end
  // at once rather than return through its destructors under them.
  bool Abandoned() const { return abandoned_; }

 private:
  Runnable& program_;
  StatusReporter& reporter_;
  const Clock& clock_;
  std::pair<Context, CancelFunc> stop_requested_;
  bool abandoned_ = false;  // written by Run before it returns
};

// How the process was started, as far as its parent tells.
enum class Launch { Prompt, ServiceManager, Unknown };

// The launch a parent program's file name says: the manager starts every service
// process itself, any other known parent is a prompt, a script or another program, and
// an unreadable one (empty) leaves it open.
Launch LaunchFromParent(std::string_view parent_name);

// What Run of the Windows wrapper does. At a known prompt: the console's interrupt scope
// (made by `interrupt`, which installs the console handler) around the program. Otherwise
// the process is offered to the manager first (`dispatch`: true once the manager ran the
// service to its end, false when there is no manager to talk to); only when none answers
// does it run as at a prompt. A service process never installs a console handler: one
// that handles logoff or shutdown would make the system end the service at every logoff.
Error RunLaunched(Runnable& program, Launch launch, const std::function<Context()>& interrupt,
                  const std::function<Result<bool>()>& dispatch);

}  // namespace larkspire::svc
