#include "main/agent.h"

#include "buildinfo/buildinfo.h"
#include "config/datadir.h"
#include "localui/server.h"
#include "log/log.h"
#include "main/hints.h"
#include "main/print_backend.h"
#include "main/process_facts.h"

namespace larkspire::cli {

namespace {

using namespace std::chrono_literals;

constexpr Duration kSignInRequestLimit = 30s;
constexpr Duration kJobPoll = 2s;
constexpr Duration kOpenCodeLife = 60s;

}  // namespace

Result<std::unique_ptr<Agent>> Agent::Build(config::Config cfg, store::Store* ledger,
                                            printer::Backend* backend, AgentOptions options) {
  const config::DataLayout layout(cfg.DataDir);
  if (Error err = layout.CreateTmpDir()) return err;

  auto url = app::App::socketURL(cfg.APIOrigin);
  if (!url) return url.error();
  auto shared = netx::Client::New({.proxy_url = cfg.ProxyURL, .ca_file = options.ca_file});
  if (!shared) return shared.error();
  auto signin = netx::Client::New(
      {.proxy_url = cfg.ProxyURL, .timeout = kSignInRequestLimit, .ca_file = options.ca_file});
  if (!signin) return signin.error();

  return std::unique_ptr<Agent>(
      new Agent(std::move(cfg), ledger, backend, options,
                {*url, std::move(*shared), std::move(*signin), layout.TmpDir()}));
}

Agent::Agent(config::Config cfg, store::Store* ledger, printer::Backend* backend,
             const AgentOptions& options, Clients clients)
    : clock_(options.clock),
      logFile_(std::make_shared<log::RotatingFile>(config::DataLayout(cfg.DataDir).LogFile(),
                                                   log::RotatingFile::kDefaultMaxBytes,
                                                   log::RotatingFile::kDefaultKeep, clock_)),
      socket_(app::NewSocket({.url = clients.socket_url, .http = clients.shared, .clock = clock_})),
      inventory_({.backend = backend, .clock = clock_}),
      runner_({.store = ledger,
               .backend = backend,
               .sender = socket_.get(),
               .http = clients.shared,
               .tmp_dir = clients.tmp_dir,
               .papers = [this](const std::string& p) { return inventory_.customPapers(p); },
               .poll = kJobPoll,
               .clock = clock_}),
      signin_(cfg.APIOrigin, clients.signin, clock_),
      system_(clock_),
      codes_({.path = config::DataLayout(cfg.DataDir).OpenCodeFile(),
              .ttl = kOpenCodeLife,
              .clock = clock_}),
      app_({.cfg = std::move(cfg),
            .store = ledger,
            .backend = backend,
            .version = buildinfo::kVersion,
            .socket = socket_.get(),
            .runner = &runner_,
            .inventory = &inventory_,
            .signin = &signin_,
            .system = &system_,
            .clock = clock_,
            .local_ui = [this](const Context& ctx) {
              localui::ServeUI(ctx, {.agent = &localAgent_,
                                     .port = app_.Cfg.LocalUIPort,
                                     .codes = &codes_,
                                     .clock = clock_});
            }}) {}

Error Agent::Run(const Context& ctx) {
  Error err;
  {
    log::ScopedDefault main_log(
        std::make_shared<log::Logger>(logFile_, app::App::logLevel(app_.Cfg.LogLevel), clock_));
    err = app_.Run(ctx);
  }
  // Later records go where they went before; the file closes after the switch.
  logFile_->Close();
  return err;
}

Error agentMain(const Context& ctx, const std::string& data_dir) {
  // Without its own path the agent still runs; only updating itself needs it.
  auto exe = executable();
  if (!exe) log::Warn("the agent binary path is unknown", {{"err", exe.error()}});

  auto cfg = config::Load(data_dir);
  if (!cfg) return cfg.error();

  auto ledger = store::Store::Open(config::DataLayout(data_dir).LedgerFile());
  if (!ledger) return ledger.error().Wrap("open ledger (is the agent already running?)");
  // The ledger closes on every path out of here (its destructor closes it too).
  struct CloseLedger {
    store::Store* s;
    ~CloseLedger() { s->Close(); }
  } close_ledger{ledger->get()};

  auto backend = newPrintBackend(data_dir);
  if (!backend) return backend.error();

  auto agent = Agent::Build(std::move(*cfg), ledger->get(), backend->get());
  if (!agent) return agent.error();
  return (*agent)->Run(ctx);
}

Error runAgent(const std::string& data_dir) {
  const Context ctx = InterruptContext();
  Error err = agentMain(ctx, data_dir);
  StopFinished();
  return err;
}

}  // namespace larkspire::cli
