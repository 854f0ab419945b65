/*
 * Builds the App from its options, runs the agent until the run context ends, derives the socket
 * URL from the API origin, and prunes the job ledger every day. Run first stores its cancellable
 * context under mu_, so RunContext hands it to later work. It then calls the start hook and the
 * runner's Resume, and starts the local page, the printer watch and pruning as tasks. The socket
 * starts only when credentials are stored. After the context ends, Run waits on every task group;
 * the destructor waits on the same groups.
 */
#include "app/app.h"

#include "base/text.h"
#include "netx/proxy.h"
#include "netx/url.h"
#include "protocol/endpoints.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

// Pruning runs at once and then every 24 h, and the cutoff handed to Prune is seven days (168 h)
// before now.
constexpr Duration kPruneEvery = 24h;
constexpr Duration kKeepJobs = 168h;

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and the main loop

App::App(AppOptions options)
    : Cfg(std::move(options.cfg)),
      Store(options.store),
      Backend(options.backend),
      Version(std::move(options.version)),
      socket_(options.socket),
      runner_(options.runner),
      inventory_(options.inventory),
      signin_(options.signin),
      system_(options.system),
      clock_(options.clock),
      updates_(std::move(options.updates)),
      onHelloOK_(std::move(options.on_hello_ok)),
      onStart_(std::move(options.on_start)),
      localUI_(std::move(options.local_ui)) {}

App::~App() {
  // Tasks refer to the App; none may outlive it.
  jobs_.Wait();
  socketTasks_.Wait();
  signinTasks_.Wait();
}

Result<std::string> App::socketURL(const std::string& origin) {
  std::string trimmed = origin;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto u = netx::ParseURL(trimmed);
  if (!u) return u.error().Wrap("api_origin is not a valid URL");
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else {
    return Error::New("api_origin must start with http:// or https://, got " + Quote(origin));
  }
  u->path += std::string(protocol::kSocketPath);
  return u->String();
}

log::Level App::logLevel(const std::string& word) { return log::ParseLevel(word); }

Context App::RunContext() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

// ctx_ is set before anything starts, so jobs dispatched and work started from the local page join
// the run context instead of the background one.
Error App::Run(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  log::Info("agent starting", {{"version", Version}});
  if (!Cfg.ProxyURL.empty()) {
    log::Info("outbound connections use proxy_url", {{"proxy", netx::Redact(Cfg.ProxyURL)}});
  }
  if (onStart_) onStart_(ctx);
  runner_->Resume(ctx);

  TaskGroup tasks;
  // The printer task forwards backend changes only after a first listing succeeded; if ctx ends
  // first, listPrinters returns false and nothing is watched.
  if (localUI_) tasks.Go([this, ctx = ctx] { localUI_(ctx); });
  tasks.Go([this, ctx = ctx] {
    if (inventory_->listPrinters(ctx)) forward(Backend->Watch(ctx));
  });
  tasks.Go([this, ctx = ctx] { pruneLoop(ctx); });

  // Without stored credentials no socket task is started here.
  if (Store->Credentials()) {
    startSocket();
  } else {
    log::Info("not signed in, open the local UI to sign in");
  }

  // After ctx ends, the socket tasks are waited on first, then jobs, the runner, sign-in tasks and
  // the general tasks; cancel runs only when all have ended, and Run returns an empty Error in
  // every case.
  ctx.Wait();
  socketTasks_.Wait();  // the current socket task, and any that sign-out left ending
  jobs_.Wait();
  runner_->Wait();
  signinTasks_.Wait();
  tasks.Wait();
  log::Info("agent stopped");
  cancel();
  return {};
}

// ---------------------------------------------------------------------------------------
// The ledger's daily pruning

void App::pruneLoop(const Context& ctx) {
  // Being a do-while, one prune runs even if ctx has already ended; a Prune error is ignored and
  // only a positive row count is logged. The loop stops when Sleep reports it was cut short or ctx
  // is done.
  do {
    auto pruned = Store->Prune(clock_->Now() - kKeepJobs);
    if (pruned && *pruned > 0) log::Info("pruned job ledger", {{"rows", *pruned}});
  } while (clock_->Sleep(ctx, kPruneEvery) && !ctx.Done());
}

}  // namespace larkspire::app
