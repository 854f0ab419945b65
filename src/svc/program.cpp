#include "svc/program.h"

#include "log/log.h"

namespace larkspire::svc {

namespace {

void runTask(const std::function<Error(const Context&)>& run, const Hooks& hooks,
             const Context& ctx) {
  if (Error err = hooks.waitReady(ctx)) {
    // Being stopped before the agent ran: nothing to start.
    if (ctx.Done()) return;
    log::Warn("could not confirm that the service manager sees the agent running, starting anyway",
              {{"err", err}});
  }
  if (Error err = hooks.refreshRecovery()) {
    log::Warn("could not reapply the service recovery actions", {{"err", err}});
  }
  Error err = run(ctx);
  if (!ctx.Done()) {
    // Without a "stopped" report the service manager counts this as a failure and
    // applies the recovery actions.
    log::Error("agent stopped unexpectedly", {{"err", err}});
    hooks.exit(1);
  }
}

}  // namespace

Program::Program(ProgramOptions options) : options_(std::move(options)) {}

Program::~Program() {
  if (!task_.joinable()) return;
  if (done_.Done()) {
    task_.join();
  } else {
    task_.detach();  // the run task holds copies of all it uses
  }
}

Error Program::Start() {
  if (!options_.run) return Error::New("no run function");
  if (cancel_) return Error::New("the agent has already been started");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [done, finish] = WithCancel(Context::Background());
  cancel_ = cancel;
  done_ = done;
  task_ = std::thread([run = options_.run, hooks = options_.hooks, ctx = ctx, finish = finish] {
    runTask(run, hooks, ctx);
    finish();
  });
  return {};
}

Error Program::Stop() {
  if (!cancel_) return {};
  (*cancel_)();
  if (options_.clock->Sleep(done_, kStopWait)) {
    return Error::New("agent did not stop within 10 seconds");
  }
  return {};
}

}  // namespace larkspire::svc
