#include "app/app.h"

#include "base/text.h"
#include "netx/proxy.h"
#include "netx/url.h"
#include "protocol/codec.h"
#include "protocol/endpoints.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

constexpr char kTokenRejectedText[] =
    "Larkspire no longer accepts this computer's token. Sign in again.";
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
      onStart_(std::move(options.on_start)) {}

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

Context App::runContext() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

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
  tasks.Go([this, ctx = ctx] {
    if (inventory_->listPrinters(ctx)) forward(Backend->Watch(ctx));
  });
  tasks.Go([this, ctx = ctx] { pruneLoop(ctx); });

  if (Store->Credentials()) {
    startSocket();
  } else {
    log::Info("not signed in, open the local UI to sign in");
  }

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
// Frames

template <class T, void (App::*Action)(const T&)>
void App::decoded(const protocol::Frame& frame) {
  auto record = protocol::Data<T>(frame);
  if (!record) {
    log::Warn("bad " + frame.T + " frame", {{"err", record.error()}});
    return;
  }
  (this->*Action)(*record);
}

void App::Handle(const Context&, const protocol::Frame& frame) {
  using Route = std::pair<std::string_view, void (App::*)(const protocol::Frame&)>;
  static constexpr Route kRoutes[] = {
      {protocol::kTypeHelloOK, &App::decoded<protocol::HelloOK, &App::helloOK>},
      {protocol::kTypeJobCancel, &App::decoded<protocol::JobCancel, &App::cancelJob>},
      {protocol::kTypeAgentUpdate, &App::decoded<protocol::AgentUpdate, &App::requestUpdate>},
      {protocol::kTypeJobDispatch, &App::decoded<protocol::JobDispatch, &App::dispatchJob>},
      {protocol::kTypeTokenRotate, &App::decoded<protocol::TokenRotate, &App::rotateToken>},
      {protocol::kTypePrinterConfig, &App::decoded<protocol::PrinterConfig, &App::replaceSettings>},
  };
  for (const auto& [type, route] : kRoutes) {
    if (frame.T == type) return (this->*route)(frame);
  }
  log::Debug("ignored frame", {{"type", frame.T}});
}

void App::helloOK(const protocol::HelloOK& ok) {
  {
    std::lock_guard lock(credMu_);
    auto creds = Store->Credentials();
    if (creds && creds->OrganizationName != ok.OrganizationName) {
      creds->OrganizationName = ok.OrganizationName;
      if (Error err = Store->SetCredentials(*creds)) {
        log::Warn("organization name not stored", {{"err", err}});
      }
    }
  }
  if (onHelloOK_) onHelloOK_();
}

void App::cancelJob(const protocol::JobCancel& cancel) { runner_->Cancel(cancel.JobID); }

void App::dispatchJob(const protocol::JobDispatch& dispatch) {
  // On its own task and with the run context: the job outlives this connection.
  jobs_.Go([this, ctx = runContext(), dispatch] { runner_->Dispatch(ctx, dispatch); });
}

void App::replaceSettings(const protocol::PrinterConfig& config) {
  inventory_->setSettings(config.Printers);
}

void App::rotateToken(const protocol::TokenRotate& rotate) {
  Error stored;
  {
    std::lock_guard lock(credMu_);
    auto creds = Store->Credentials();
    if (!creds) return;
    creds->AgentToken = rotate.Token;
    stored = Store->SetCredentials(*creds);
  }
  if (stored) {
    log::Error("rotated agent token not stored", {{"token_id", rotate.TokenID}, {"err", stored}});
    return;
  }
  if (Error err =
          socket_->Send(protocol::kTypeTokenRotated, protocol::TokenRotated{rotate.TokenID})) {
    log::Warn("token.rotated not sent", {{"token_id", rotate.TokenID}, {"err", err}});
    return;
  }
  log::Info("agent token rotated", {{"token_id", rotate.TokenID}});
}

void App::requestUpdate(const protocol::AgentUpdate& update) {
  if (updates_) {
    updates_(update);
    log::Info("agent update available, checking",
              {{"version", update.Version}, {"force", update.Force}});
  } else {
    log::Info("agent update available, but updates are disabled in this build",
              {{"version", update.Version}});
  }
}

std::string App::Token() {
  auto creds = Store->Credentials();
  return creds ? creds->AgentToken : std::string();
}

// ---------------------------------------------------------------------------------------
// The socket

void App::startSocket() {
  auto [ctx, cancel] = WithCancel(runContext());
  auto done = std::make_shared<Signal>();
  std::shared_ptr<Signal> previous;
  {
    std::lock_guard lock(mu_);
    stopSocket_();
    previous = socketDone_;
    stopSocket_ = cancel;
    socketDone_ = done;
  }
  socketTasks_.Go([this, ctx = ctx, cancel = cancel, done, previous] {
    struct Finish {
      CancelFunc cancel;
      std::shared_ptr<Signal> done;
      ~Finish() {
        cancel();
        done->Fire();
      }
    } finish{cancel, done};
    if (previous) previous->Wait(Context::Background());  // one socket client run at a time
    if (inventory_->waitListed(ctx)) return;
    Error err = socket_->Run(ctx, *this);
    if (!err.Is(ws::ErrTokenRejected())) return;
    {
      std::lock_guard lock(mu_);
      if (socketDone_ != done) return;  // a newer socket task took over
      signIn_.error = kTokenRejectedText;
    }
    log::Warn("agent token rejected, signing out");
    if (Error e = SignOut()) log::Error("sign out failed", {{"err", e}});
  });
}

bool App::Connected() const { return socket_->Connected(); }

// ---------------------------------------------------------------------------------------
// Printers

void App::forward(const printer::ChangeStream& changes) {
  while (auto change = changes->Pop(Context::Background())) {
    inventory_->applyChange(change->Printers, change->Removed);
    if (!Store->Credentials()) continue;
    protocol::Printers msg;
    msg.Upsert = Inventory::toInfo(change->Printers);
    msg.Removed = change->Removed;
    if (Error err = socket_->Send(protocol::kTypePrinters, msg)) {
      log::Warn("printer changes not sent, hello will carry them", {{"err", err}});
    }
  }
}

std::vector<PrinterView> App::Printers() { return inventory_->Printers(); }

Error App::UpdatePrinter(const protocol::PrinterUpdate& update) {
  if (!socket_->Connected())
    return Error::New("not connected to Larkspire, try again once connected");
  return socket_->Send(protocol::kTypePrinterUpdate, update);
}

// ---------------------------------------------------------------------------------------
// The ledger's daily pruning

void App::pruneLoop(const Context& ctx) {
  do {
    auto pruned = Store->Prune(clock_->Now() - kKeepJobs);
    if (pruned && *pruned > 0) log::Info("pruned job ledger", {{"rows", *pruned}});
  } while (clock_->Sleep(ctx, kPruneEvery) && !ctx.Done());
}

}  // namespace larkspire::app
