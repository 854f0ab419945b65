#include "svc/session.h"

#include <thread>

#include "base/text.h"
#include "log/log.h"

namespace larkspire::svc {

ServiceSession::ServiceSession(Runnable& program, StatusReporter& reporter, const Clock& clock)
    : program_(program),
      reporter_(reporter),
      clock_(clock),
      stop_requested_(WithCancel(Context::Background())) {}

bool ServiceSession::OnControl(ServiceControl control) {
  switch (control) {
    case ServiceControl::Stop:
    case ServiceControl::Shutdown:
    case ServiceControl::Preshutdown: stop_requested_.second(); return true;
    case ServiceControl::Interrogate: return true;
    case ServiceControl::Other: return false;
  }
  return false;
}

Error ServiceSession::Run() {
  reporter_.Report({.phase = Phase::StartPending, .checkpoint = 1, .wait_hint = kStartWaitHint});
  if (Error err = program_.Start()) {
    reporter_.Report({.phase = Phase::Stopped, .specific_exit = kStartFailed});
    return err;
  }
  reporter_.Report({.phase = Phase::Running});
  stop_requested_.first.Wait();

  // Only this thread reports until the stop begins, then only the helper, then this
  // thread again: the reports never race.
  auto [stopped, end_checkpoints] = WithCancel(Context::Background());
  std::thread checkpoints([this, stopped = stopped] {
    std::uint32_t checkpoint = 1;
    do {
      reporter_.Report(
          {.phase = Phase::StopPending, .checkpoint = checkpoint++, .wait_hint = kStopWaitHint});
    } while (clock_.Sleep(stopped, kCheckpointEvery));
  });
  const Error err = program_.Stop();
  end_checkpoints();
  checkpoints.join();
  if (err) {
    // The administrator (or the shutdown) asked for the stop, and it has happened as far
    // as anyone outside can tell: a failure code here would make the manager restart
    // the service through its failure actions.
    log::Warn("the agent's remaining tasks were abandoned to end the stop", {{"err", err}});
    abandoned_ = true;
  }
  reporter_.Report({.phase = Phase::Stopped});
  return {};
}

Launch LaunchFromParent(std::string_view parent_name) {
  if (parent_name.empty()) return Launch::Unknown;
  return EqualFold(parent_name, "services.exe") ? Launch::ServiceManager : Launch::Prompt;
}

Error RunLaunched(Runnable& program, Launch launch, const std::function<Context()>& interrupt,
                  const std::function<Result<bool>()>& dispatch) {
  if (launch != Launch::Prompt) {
    auto dispatched = dispatch();
    if (!dispatched) return dispatched.error();
    if (*dispatched) return {};
  }
  return RunAtPrompt(program, interrupt());
}

}  // namespace larkspire::svc
