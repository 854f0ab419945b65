#include "app/app.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <set>
#include <thread>

#include "app/osinfo.h"
#include "base/file.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/datadir.h"
#include "netx/proxy.h"
#include "netx/url.h"
#include "protocol/endpoints.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

constexpr char kTokenRejectedText[] =
    "Larkspire no longer accepts this computer's token. Sign in again.";
constexpr size_t kHelloJobLimit = 1000;
constexpr size_t kMaxPrinters = 500;
constexpr size_t kMaxNameUnits = 255;
constexpr size_t kMaxTextUnits = 1000;

// The real socket client behind the Socket contract.
class WSSocket : public Socket {
 public:
  explicit WSSocket(std::unique_ptr<ws::Client> client) : client_(std::move(client)) {}
  bool Connected() const override { return client_->Connected(); }
  void Drain() override { client_->Drain(); }
  Error Run(const Context& ctx) override { return client_->Run(ctx); }
  Error SendFrame(std::string type, std::string frame) override {
    return client_->SendFrame(std::move(type), std::move(frame));
  }

 private:
  std::unique_ptr<ws::Client> client_;
};

// The job runner's reports as frames on the socket.
class SocketSender : public jobs::Sender {
 public:
  explicit SocketSender(Socket* socket) : socket_(socket) {}
  Error SendAck(const protocol::JobAck& ack) override {
    return socket_->Send(protocol::kTypeJobAck, ack);
  }
  Error SendState(const protocol::JobState& state) override {
    return socket_->Send(protocol::kTypeJobState, state);
  }

 private:
  Socket* socket_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and the main loop

App::App(config::Config cfg, store::Store* store, printer::Backend* backend, std::string version,
         Options options, netx::Client http)
    : Cfg(std::move(cfg)),
      Store(store),
      Backend(backend),
      Version(std::move(version)),
      clock_(options.clock),
      http_(std::move(http)),
      listRetry_{1s, 30s, {}} {}

App::~App() {
  // Tasks refer to the App; none may outlive it.
  jobs_.Wait();
  socketTasks_.Wait();
  signinTasks_.Wait();
}

Result<std::unique_ptr<App>> App::New(config::Config cfg, store::Store* store,
                                      printer::Backend* backend, std::string version,
                                      Options options) {
  const config::DataLayout data_dir(cfg.DataDir);
  if (Error err = data_dir.CreateTmpDir()) return err;

  auto url = socketURL(cfg.APIOrigin);
  if (!url) return url.error();

  auto shared = netx::Client::New({.proxy_url = cfg.ProxyURL, .ca_file = options.ca_file});
  if (!shared) return shared.error();
  auto signin_http = netx::Client::New(
      {.proxy_url = cfg.ProxyURL, .timeout = 30s, .ca_file = options.ca_file});
  if (!signin_http) return signin_http.error();

  std::unique_ptr<App> a(
      new App(std::move(cfg), store, backend, std::move(version), options, *shared));
  if (options.socket) {
    a->socket_ = options.socket(a.get());
  } else {
    auto client = ws::New(*url, [app = a.get()] { return app->token(); }, a.get(), *shared);
    a->socket_ = std::make_unique<WSSocket>(std::move(client));
  }
  a->sender_ = std::make_unique<SocketSender>(a->socket_.get());

  a->runner_ = std::make_unique<jobs::Runner>(jobs::RunnerOptions{
      .store = store,
      .backend = backend,
      .sender = a->sender_.get(),
      .http = *shared,
      .tmp_dir = data_dir.TmpDir(),
      .papers = [app = a.get()](const std::string& name) { return app->customPapers(name); },
      .poll = 2s,
      .clock = a->clock_,
  });

  a->signin_ = std::make_unique<signin::Client>(a->Cfg.APIOrigin, *signin_http, a->clock_);

  a->log_ = std::make_shared<log::RotatingFile>(data_dir.LogFile(),
                                                log::RotatingFile::kDefaultMaxBytes,
                                                log::RotatingFile::kDefaultKeep, a->clock_);
  return a;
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
  auto previous_log = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(log_, logLevel(Cfg.LogLevel), clock_));
  struct Closing {
    std::shared_ptr<log::RotatingFile> file;
    std::shared_ptr<const log::Logger> previous;
    CancelFunc cancel;
    ~Closing() {
      // The file closes first; later records go where they went before Run.
      log::SetDefault(previous);
      file->Close();
      cancel();
    }
  } closing{log_, previous_log, cancel};

  log::Info("agent starting", {{"version", Version}});
  if (!Cfg.ProxyURL.empty()) {
    log::Info("outbound connections use proxy_url", {{"proxy", netx::Redact(Cfg.ProxyURL)}});
  }
  if (OnStart) OnStart(ctx);
  runner_->Resume(ctx);

  TaskGroup tasks;
  tasks.Go([this, ctx = ctx] {
    if (listPrinters(ctx)) forward(Backend->Watch(ctx));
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
  return {};
}

// ---------------------------------------------------------------------------------------
// Frames

namespace {

// Decodes a frame's payload, logging and dropping it when it does not decode.
template <class T>
std::optional<T> Payload(const protocol::Frame& frame, const char* bad_text) {
  auto record = protocol::Data<T>(frame);
  if (!record) {
    log::Warn(bad_text, {{"err", record.error()}});
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace

void App::Handle(const Context&, const protocol::Frame& frame) {
  const std::string& t = frame.T;
  if (t == protocol::kTypeHelloOK) {
    if (auto ok = Payload<protocol::HelloOK>(frame, "bad hello.ok frame")) {
      helloOK(*ok);
      if (OnHelloOK) OnHelloOK();
    }
  } else if (t == protocol::kTypeJobCancel) {
    if (auto c = Payload<protocol::JobCancel>(frame, "bad job.cancel frame")) runner_->Cancel(c->JobID);
  } else if (t == protocol::kTypeAgentUpdate) {
    if (auto u = Payload<protocol::AgentUpdate>(frame, "bad agent.update frame")) requestUpdate(*u);
  } else if (t == protocol::kTypeJobDispatch) {
    if (auto d = Payload<protocol::JobDispatch>(frame, "bad job.dispatch frame")) {
      // On its own task and with the run context: the job outlives this connection.
      jobs_.Go([this, ctx = runContext(), dispatch = std::move(*d)] {
        runner_->Dispatch(ctx, dispatch);
      });
    }
  } else if (t == protocol::kTypeTokenRotate) {
    if (auto r = Payload<protocol::TokenRotate>(frame, "bad token.rotate frame")) rotateToken(*r);
  } else if (t == protocol::kTypePrinterConfig) {
    if (auto c = Payload<protocol::PrinterConfig>(frame, "bad printer.config frame")) {
      std::map<std::string, protocol::PrinterSetting> settings;
      for (auto& s : c->Printers) settings[s.OSName] = s;  // a later entry wins
      std::lock_guard lock(mu_);
      settings_ = std::move(settings);
    }
  } else {
    log::Debug("ignored frame", {{"type", t}});
  }
}

void App::helloOK(const protocol::HelloOK& ok) {
  std::lock_guard lock(credMu_);
  auto creds = Store->Credentials();
  if (!creds || creds->OrganizationName == ok.OrganizationName) return;
  creds->OrganizationName = ok.OrganizationName;
  if (Error err = Store->SetCredentials(*creds)) {
    log::Warn("organization name not stored", {{"err", err}});
  }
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
  if (Error err = socket_->Send(protocol::kTypeTokenRotated, protocol::TokenRotated{rotate.TokenID})) {
    log::Warn("token.rotated not sent", {{"token_id", rotate.TokenID}, {"err", err}});
    return;
  }
  log::Info("agent token rotated", {{"token_id", rotate.TokenID}});
}

void App::requestUpdate(const protocol::AgentUpdate& update) {
  if (Updates) {
    Updates(update);
    log::Info("agent update available, checking", {{"version", update.Version}, {"force", update.Force}});
  } else {
    log::Info("agent update available, but updates are disabled in this build",
              {{"version", update.Version}});
  }
}

std::string App::token() {
  auto creds = Store->Credentials();
  return creds ? creds->AgentToken : std::string();
}

Result<std::string> App::Hello() { return protocol::Encode(protocol::kTypeHello, HelloRecord()); }

protocol::Hello App::HelloRecord() {
  const SystemFacts& facts = system();
  auto jobs = reportable(Store->Jobs(clock_->Now() - 24h), kHelloJobLimit);
  protocol::Hello h;
  h.Protocol = protocol::kProtocolVersion;
  h.AgentVersion = Version;
  h.OS = buildinfo::kOS;
  h.OSVersion = facts.os_version;
  h.Arch = buildinfo::kArch;
  h.Hostname = facts.host;
  h.HardwareID = facts.hardware_id;
  std::vector<printer::Printer> printers;
  {
    std::lock_guard lock(mu_);
    printers = printers_;
  }
  // Outside the lock: it logs the printers it leaves out.
  h.Printers = toInfo(printers);
  h.Jobs = std::move(jobs);
  return h;
}

std::vector<protocol::LedgerJob> App::reportable(const std::vector<store::JobEntry>& jobs,
                                                 size_t limit) {
  std::vector<const store::JobEntry*> keep;
  for (const auto& j : jobs) {
    if (j.State == store::kStateDone || j.State == store::kStateError ||
        j.State == store::kStatePrinting || j.State == store::kStateReceived) {
      keep.push_back(&j);
    }
  }
  if (keep.size() > limit) {
    std::stable_sort(keep.begin(), keep.end(), [](const auto* a, const auto* b) {
      return a->UpdatedAt > b->UpdatedAt;
    });
    keep.resize(limit);
  }
  std::vector<protocol::LedgerJob> out;
  out.reserve(keep.size());
  for (const auto* j : keep) out.push_back({j->JobID, j->State, j->Message});
  return out;
}

const App::SystemFacts& App::system() {
  sysOnce_.Do([this] {
    // The version call gets 5 seconds; a system that cannot answer in that time is
    // reported without a version rather than holding up the connection.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto version = promise->get_future();
    std::thread([promise] {
      auto v = osVersion();
      promise->set_value(v ? *v : std::string());
    }).detach();
    std::string os = version.wait_for(5s) == std::future_status::ready ? version.get() : "";
    while (!os.empty() && std::isspace(static_cast<unsigned char>(os.back()))) os.pop_back();
    while (!os.empty() && std::isspace(static_cast<unsigned char>(os.front()))) os.erase(0, 1);
    auto host = hostName();
    std::string h = host && !host->empty() ? *host : "unknown";
    facts_.os_version = std::string(CutUTF16(os, 100));
    facts_.host = std::string(CutUTF16(h, 255));
    auto key = machineKey();
    if (key) {
      facts_.hardware_id = protectedID(*key, "larkspire");
    } else {
      log::Warn("hardware id unknown", {{"err", key.error()}});
    }
  });
  return facts_;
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
    if (waitListed(ctx)) return;
    Error err = socket_->Run(ctx);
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
// Printer inventory

bool App::listPrinters(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    Error err = loadPrinters(ctx);
    if (!err) {
      markListed();
      return true;
    }
    if (ctx.Done()) return false;
    const Duration delay = listRetry_.Ceiling(attempt);
    log::Warn("printers not listed, Larkspire stays disconnected until they are, retrying",
              {{"err", err}, {"retry_in", delay}});
    if (!clock_->Sleep(ctx, delay) || ctx.Done()) return false;
  }
}

Error App::loadPrinters(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, 30s);
  auto printers = Backend->List(limited);
  if (!printers) return printers.error();
  const size_t count = printers->size();
  {
    std::lock_guard lock(mu_);
    printers_ = std::move(*printers);
  }
  log::Info("printers listed", {{"count", count}});
  return {};
}

Error App::waitListed(const Context& ctx) {
  if (listed_.Wait(ctx)) return {};
  return ctx.Err();
}

void App::markListed() {
  listedOnce_.Do([this] { listed_.Fire(); });
}

void App::forward(const printer::ChangeStream& changes) {
  while (auto change = changes->Pop(Context::Background())) {
    {
      std::lock_guard lock(mu_);
      applyChange(change->Printers, change->Removed);
    }
    if (!Store->Credentials()) continue;
    protocol::Printers msg;
    msg.Upsert = toInfo(change->Printers);
    msg.Removed = change->Removed;
    if (Error err = socket_->Send(protocol::kTypePrinters, msg)) {
      log::Warn("printer changes not sent, hello will carry them", {{"err", err}});
    }
  }
}

void App::applyChange(const std::vector<printer::Printer>& changed,
                      const std::vector<std::string>& removed) {
  const std::set<std::string> gone(removed.begin(), removed.end());
  std::vector<printer::Printer> next;
  std::map<std::string, size_t> position;
  for (auto& p : printers_) {
    if (gone.count(p.OSName)) continue;
    position[p.OSName] = next.size();
    next.push_back(std::move(p));
  }
  for (const auto& p : changed) {
    if (auto it = position.find(p.OSName); it != position.end()) {
      next[it->second] = p;
    } else {
      position[p.OSName] = next.size();
      next.push_back(p);
    }
  }
  printers_ = std::move(next);
}

std::vector<protocol::PrinterInfo> App::toInfo(const std::vector<printer::Printer>& printers) {
  std::vector<protocol::PrinterInfo> out;
  for (const auto& p : printers) {
    const size_t units = UTF16Len(p.OSName);
    if (units == 0 || units > kMaxNameUnits) {
      log::Warn("printer left out, its name is longer than Larkspire accepts", {{"length", units}});
      continue;
    }
    if (out.size() == kMaxPrinters) {
      log::Warn("printers left out, Larkspire accepts at most 500", {{"total", printers.size()}});
      break;
    }
    protocol::PrinterInfo info;
    info.OSName = p.OSName;
    info.Description = std::string(CutUTF16(p.Description, kMaxTextUnits));
    info.IsDefault = p.IsDefault;
    info.State = p.State;
    info.StateDetail = std::string(CutUTF16(p.StateDetail, kMaxTextUnits));
    info.Capabilities = p.Capabilities;
    protocol::Normalize(info.Capabilities);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<protocol::CustomPaper> App::customPapers(const std::string& printer) {
  std::lock_guard lock(mu_);
  if (!settings_) return {};
  auto it = settings_->find(printer);
  if (it == settings_->end() || !it->second.CustomPapers) return {};
  return *it->second.CustomPapers;
}

std::vector<PrinterView> App::Printers() {
  std::lock_guard lock(mu_);
  std::vector<PrinterView> out;
  for (const auto& p : printers_) {
    PrinterView v;
    v.OSName = p.OSName;
    v.State = p.State;
    if (settings_ && settings_->count(p.OSName)) {
      v.Setting = settings_->at(p.OSName);
    } else {
      v.Setting.OSName = p.OSName;
    }
    if (!v.Setting.CustomPapers) v.Setting.CustomPapers.emplace();
    for (const auto& [name, size] : p.Capabilities.Papers) v.Papers.push_back(name);  // sorted map
    for (const auto& c : *v.Setting.CustomPapers) {
      if (std::find(v.Papers.begin(), v.Papers.end(), c.Name) == v.Papers.end()) {
        v.Papers.push_back(c.Name);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Error App::UpdatePrinter(const protocol::PrinterUpdate& update) {
  if (!socket_->Connected()) return Error::New("not connected to Larkspire, try again once connected");
  return socket_->Send(protocol::kTypePrinterUpdate, update);
}

// ---------------------------------------------------------------------------------------
// The ledger's daily pruning

void App::pruneLoop(const Context& ctx) {
  do {
    auto pruned = Store->Prune(clock_->Now() - 168h);
    if (pruned && *pruned > 0) log::Info("pruned job ledger", {{"rows", *pruned}});
  } while (clock_->Sleep(ctx, 24h) && !ctx.Done());
}

// ---------------------------------------------------------------------------------------
// Sign-in and sign-out

Error App::StartSignIn() {
  if (Store->Credentials()) return Error::New("already signed in");
  auto [ctx, cancel] = WithCancel(runContext());
  {
    std::lock_guard lock(mu_);
    if (signIn_.signing_in) return Error::New("sign-in already in progress");
    signIn_ = {true, std::nullopt, ""};
    cancelSignIn_ = cancel;
  }
  auto code = signin_->Start(ctx);
  if (!code) {
    cancel();
    finishSignIn(code.error());
    return code.error();
  }
  {
    std::lock_guard lock(mu_);
    signIn_.pending = *code;
  }
  signinTasks_.Go([this, ctx = ctx, cancel = cancel, code = *code] {
    Error err = register_(ctx, code);
    finishSignIn(err);
    if (!err && !ctx.Done()) {
      log::Info("signed in");
      startSocket();
    }
    cancel();
  });
  return {};
}

Error App::register_(const Context& ctx, const signin::DeviceCode& code) {
  auto access = signin_->Poll(ctx, code);
  if (!access) return access.error();
  const SystemFacts& facts = system();
  auto reg = signin_->Register(ctx, *access,
                               {code.UserCode, facts.host, buildinfo::kOS, facts.os_version,
                                buildinfo::kArch, facts.hardware_id, Version});
  if (!reg) return reg.error();
  std::lock_guard lock(credMu_);
  // A sign-out during the registration call must not be undone.
  if (ctx.Done()) return ctx.Err();
  socket_->Drain();
  if (Error err = Store->SetCredentials({reg->ComputerID, reg->AgentToken, reg->OrganizationName})) {
    return err.Wrap("store credentials");
  }
  return {};
}

void App::finishSignIn(const Error& result) {
  const bool failed = result && !result.Is(errors::Canceled());
  if (failed) log::Warn("sign-in failed", {{"err", result}});
  std::lock_guard lock(mu_);
  signIn_.signing_in = false;
  signIn_.pending.reset();
  cancelSignIn_ = CancelFunc();
  if (failed) signIn_.error = result.message();
}

Error App::SignOut() {
  {
    std::lock_guard lock(mu_);
    cancelSignIn_();
    stopSocket_();
    stopSocket_ = CancelFunc();
    settings_.reset();
  }
  socket_->Drain();
  std::lock_guard lock(credMu_);
  return Store->ClearCredentials();
}

App::SignInState App::signInState() {
  std::lock_guard lock(mu_);
  return signIn_;
}

}  // namespace larkspire::app
