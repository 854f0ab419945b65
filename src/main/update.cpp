/*
 * Wires the agent's self-update around the agent core. At boot, bootCheck runs the update state's
 * boot check and may exit with the restart status after a rollback. wireUpdates builds the
 * manifest and download clients once, and records why updates are off instead of failing. The core
 * is built with the hooks from updates, onHelloOK and onStart. run publishes a Restarter under mu_
 * before the core starts, and start copies it to build the updater, so start relies on run having
 * begun. After the core returns, run waits for the health and updater tasks, or for the exit after
 * a restart request.
 */
#include "main/update.h"

#include "base/file.h"
#include "config/datadir.h"
#include "log/log.h"
#include "main/hints.h"

namespace larkspire::cli {

namespace {

using namespace std::chrono_literals;

// Each limit bounds a whole request through CURLOPT_TIMEOUT_MS, body included, which is why
// downloads get four times the manifest limit.
constexpr Duration kCheckRequestLimit = 300s;
constexpr Duration kDownloadRequestLimit = 1200s;
// ledgerBusy passes now minus this window as the cutoff: at 10:00 it asks about jobs since 10:00
// the previous day.
constexpr Duration kBusyWindow = 24h;

}  // namespace

// The Store is returned even when the boot check fails, because a failure is only logged and the
// start goes on.
std::unique_ptr<update::Store> bootCheck(const std::string& data_dir, const std::string& version,
                                         const update::RestoreFunc& restore, const ExitFunc& exit,
                                         std::shared_ptr<log::Tap> tap) {
  auto store = std::make_unique<update::Store>(config::DataLayout(data_dir).UpdateStateFile());
  // close is called on both paths, and before exit on the rollback path, because a real exit does
  // not return.
  auto [logger, close] = bootLogger(data_dir, std::move(tap));
  const update::BootResult boot = update::Boot(*store, version, restore);
  if (boot.err) logger->Error("update boot check failed, continuing", {{"err", boot.err}});
  if (boot.rolled_back) {
    logger->Warn("this version failed to start twice, previous binary restored, restarting",
                 {{"version", version}});
    close();
    exit(kRestartStatus);
  }
  close();
  return store;
}

// The clock is captured by reference, so it must outlive the returned function. A ledger error
// counts as busy (!active is true), so an update waits rather than interrupting a job.
std::function<bool()> ledgerBusy(store::Store* ledger, const Clock& clock) {
  return [ledger, &clock] {
    auto active = ledger->Active(clock.Now() - kBusyWindow);
    return !active || *active;
  };
}

void Restarter::restart() {
  // requested_ is set before cancel_, so once the core returns and run fires stopped, run already
  // sees the request and waits for exited instead of returning the core's error.
  requested_ = true;
  cancel_();
  // The grace limit runs on the injected clock; if stopped has not fired by then, the process
  // exits anyway.
  const ClockLimit grace(Context::Background(), *clock_, grace_);
  if (!stopped.Wait(grace.ctx())) {
    log::Warn("agent did not stop in time, restarting anyway");
  }
  exit_(kRestartStatus);
  // run blocks on this signal after a restart request.
  exited.Fire();
}

// Each step runs only while disabled_ is empty, so the first reason is kept: the key, then the
// unknown path, then the manifest client, then the download client. triggers_ exists only when
// both clients were built, and updates() returns an empty request without it.
std::unique_ptr<AgentRun> AgentRun::wireUpdates(UpdateWiring w) {
  std::unique_ptr<AgentRun> r(new AgentRun(std::move(w)));
  auto key = r->w_.PublicKey();
  if (!key) {
    r->disabled_ = key.error();
  } else if (r->w_.Exe.empty()) {
    r->disabled_ = Error::New("the agent binary path is unknown");
  } else {
    r->pub_ = *key;
    auto hc = netx::Client::New({.proxy_url = r->w_.ProxyURL,
                                 .timeout = kCheckRequestLimit,
                                 .ca_file = r->w_.CAFile,
                                 .https_only = true});
    if (!hc) r->disabled_ = hc.error();
    if (hc) r->hc_.emplace(std::move(*hc));
  }
  if (!r->disabled_) {
    auto dl = netx::Client::New({.proxy_url = r->w_.ProxyURL,
                                 .timeout = kDownloadRequestLimit,
                                 .ca_file = r->w_.CAFile,
                                 .https_only = true});
    if (!dl) r->disabled_ = dl.error();
    if (dl) r->dl_.emplace(std::move(*dl));
  }
  if (!r->disabled_) r->triggers_ = std::make_unique<update::TriggerQueue>(1);
  return r;
}

app::UpdateRequest AgentRun::updates() {
  if (!triggers_) return {};
  // The lambda holds the raw queue pointer, so it must not outlive this AgentRun.
  return [q = triggers_.get()](const protocol::AgentUpdate& u) {
    update::Offer(*q, {u.Version, u.ManifestURL, u.Force});
  };
}

std::function<void()> AgentRun::onHelloOK() {
  // Every accepted hello records the current version as healthy; a failure is only logged.
  return [this] {
    if (Error err = w_.State->Update(update::MarkHealthy(w_.Version))) {
      log::Warn("update health not recorded", {{"err", err}});
    }
  };
}

std::function<void(const Context&)> AgentRun::onStart() {
  return [this](const Context& ctx) { start(ctx); };
}

// Dereferences dl_ and hc_, which are set only when disabled_ stayed empty; start returns before
// calling this otherwise. applier_ is a member because the Updater receives only its raw pointer.
std::unique_ptr<update::Updater> AgentRun::updater(std::function<void()> restart) {
  applier_ = std::make_unique<update::Applier>(update::ApplierOptions{
      .HTTP = *dl_,
      .Pub = pub_,
      .ExePath = U8Path(w_.Exe),
      .TmpDir = w_.TmpDir,
      .Store = w_.State,
      .clock = w_.clock,
  });
  store::Store* ledger = w_.Ledger;
  return std::make_unique<update::Updater>(update::UpdaterOptions{
      .Current = w_.Version,
      .Base = w_.Base,
      .ComputerID =
          [ledger] {
            // Without stored credentials the computer ID is empty rather than an error.
            auto creds = ledger->Credentials();
            return creds ? creds->ComputerID : std::string();
          },
      .HTTP = *hc_,
      .Pub = pub_,
      .Inst = applier_.get(),
      .Store = w_.State,
      .Busy = ledgerBusy(ledger, *w_.clock),
      .Restart = std::move(restart),
      .Every = w_.Every,
      .clock = w_.clock,
  });
}

void AgentRun::start(const Context& ctx) {
  // The health task runs even with updates disabled, so a fresh release is still marked healthy;
  // its error is logged only while ctx is live, because cancellation ends it with an error.
  tasks_.Go([this, ctx] {
    Error err = update::HealthyAfter(ctx, *w_.State, w_.Version, w_.HealthyAfter, *w_.clock);
    if (err && !ctx.Done()) log::Warn("update health not recorded", {{"err", err}});
  });
  if (disabled_) {
    log::Warn("automatic updates are disabled, printing is not affected", {{"err", disabled_}});
    return;
  }
  std::shared_ptr<Restarter> rs;
  {
    // Copied under mu_ because run sets rs_; the restart callback keeps its own reference to the
    // Restarter.
    std::lock_guard lock(mu_);
    rs = rs_;
  }
  updater_ = updater([rs] { rs->restart(); });
  // The updater reads the queue that updates() fills; tasks_.Wait() in run joins it.
  tasks_.Go([this, ctx] { updater_->Run(ctx, *triggers_); });
}

Error AgentRun::run(const Context& ctx, const std::function<Error(const Context&)>& core) {
  // A child context lets the Restarter cancel the core without cancelling the caller's ctx.
  auto [run_ctx, cancel] = WithCancel(ctx);
  auto rs = std::make_shared<Restarter>(cancel, w_.Grace, w_.Exit, w_.clock);
  {
    std::lock_guard lock(mu_);
    rs_ = rs;
  }
  Error err = core(run_ctx);
  rs->stopped.Fire();
  // After a restart request the core's error came from the cancellation, so run waits for the exit
  // and the tasks and returns no error.
  if (rs->requested()) {
    rs->exited.Wait(Context::Background());
    tasks_.Wait();
    cancel();
    return {};
  }
  // Without a restart, the core's error is returned only after the update tasks have ended.
  tasks_.Wait();
  cancel();
  return err;
}

}  // namespace larkspire::cli
