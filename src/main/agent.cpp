#include "main/agent.h"

#include <cstdio>
#include <cstdlib>

#include "buildinfo/buildinfo.h"
#include "config/datadir.h"
#include "eventlog/reporter.h"
#include "localui/server.h"
#include "log/log.h"
#include "main/hints.h"
#include "main/print_backend.h"
#include "main/process_facts.h"
#include "main/update.h"
#include "svc/program.h"
#include "svc/service_config.h"
#include "update/boot.h"

namespace larkspire::cli {

namespace {

using namespace std::chrono_literals;

constexpr Duration kSignInRequestLimit = 30s;
constexpr Duration kJobPoll = 2s;
constexpr Duration kRestartGrace = 2s;
constexpr Duration kHealthyAfter = 10min;
constexpr Duration kUpdateEvery = 6h;
constexpr Duration kOpenCodeLife = 60s;

// Ends the process at once: the agent has stopped and closed its log, and other tasks
// must not run static destructors under it.
void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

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
      logTap_(options.log_tap),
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
      testPages_({.backend = backend,
                  .tmp_dir = clients.tmp_dir,
                  .papers = [this](const std::string& p) { return inventory_.customPapers(p); },
                  .raw_only = [](const std::string&) { return !pdfPrintable(); }}),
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
            .updates = options.updates,
            .on_hello_ok = options.on_hello_ok,
            .on_start = options.on_start,
            .local_ui = [this](const Context& ctx) {
              localui::ServeUI(ctx, {.agent = &localAgent_,
                                     .port = app_.Cfg.LocalUIPort,
                                     .codes = &codes_,
                                     .clock = clock_});
            }}) {}

Error Agent::Run(const Context& ctx) {
  Error err;
  {
    log::ScopedDefault main_log(std::make_shared<log::Logger>(
        logFile_, app::App::logLevel(app_.Cfg.LogLevel), clock_, logTap_));
    err = app_.Run(ctx);
    // The test pages end with the run context; their outcome lines belong in this log.
    testPages_.Wait();
  }
  // Later records go where they went before; the file closes after the switch.
  logFile_->Close();
  return err;
}

namespace {

// agentMain's work once the event log is set up. The running agent ends without an error,
// so an error here is a start that failed.
Error startAgent(const Context& ctx, const std::string& data_dir,
                 const std::shared_ptr<log::Tap>& events, const ExitFunc& exit) {
  // Without its own path the agent still runs; only rollback and updating itself need it.
  auto exe = executable();
  update::RestoreFunc restore = [err = exe ? Error() : exe.error()](const auto&) { return err; };
  if (exe) restore = update::RestoreFrom(U8Path(*exe));

  // The ledger's lock first: a second process started by hand must not count a start of
  // an unproven release, nor roll it back under the running one.
  auto ledger = store::Store::Open(config::DataLayout(data_dir).LedgerFile());
  if (!ledger) return ledger.error().Wrap("open ledger (is the agent already running?)");
  // The ledger closes on every path out of here (its destructor closes it too).
  struct CloseLedger {
    store::Store* s;
    ~CloseLedger() { s->Close(); }
  } close_ledger{ledger->get()};
  // The ledger opened, so no other agent runs on this data directory: an open code file
  // now is a dead agent's, and `open` must not hand out its code.
  removeStaleOpenCode(data_dir);

  auto state = bootCheck(data_dir, buildinfo::kVersion, restore, exit, events);
  update::RemoveLeftovers(exe ? U8Path(*exe) : std::filesystem::path(),
                          config::DataLayout(data_dir).TmpDir());

  auto cfg = config::Load(data_dir);
  if (!cfg) return cfg.error();

  auto backend = newPrintBackend(data_dir);
  if (!backend) return backend.error();

  // The update hooks go into the agent core when it is built.
  auto updates = AgentRun::wireUpdates({.Ledger = ledger->get(),
                                        .State = state.get(),
                                        .Version = buildinfo::kVersion,
                                        .ProxyURL = cfg->ProxyURL,
                                        .Exe = exe ? *exe : "",
                                        .TmpDir = config::DataLayout(data_dir).TmpDir(),
                                        .Exit = exit,
                                        .Grace = kRestartGrace,
                                        .HealthyAfter = kHealthyAfter,
                                        .Every = kUpdateEvery,
                                        .Base = buildinfo::kUpdateBaseURL,
                                        .CAFile = buildinfo::kUpdateCAFile});
  auto agent = Agent::Build(std::move(*cfg), ledger->get(), backend->get(),
                            {.updates = updates->updates(),
                             .on_hello_ok = updates->onHelloOK(),
                             .on_start = updates->onStart(),
                             .log_tap = events});
  if (!agent) return agent.error();
  return updates->run(ctx, [&](const Context& c) { return (*agent)->Run(c); });
}

}  // namespace

Error agentMain(const Context& ctx, const std::string& data_dir) {
  // Start, stop, a lasting outage, failed jobs and updates go to the system's event log
  // too, for administrators who read that rather than agent.log. A hand-started `run`
  // writes there as the service does: it is the same agent starting and stopping.
  auto events = std::make_shared<eventlog::Reporter>(eventlog::ReporterOptions{
      .open = eventlog::SystemWriter(svc::ConfigFor(buildinfo::kOS).Name)});
  // Those exits skip every destructor: the queued events are written first.
  const ExitFunc exit = [events](int status) {
    events->Close();
    exitProcess(status);
  };
  Error err = startAgent(ctx, data_dir, events, exit);
  if (err) {
    auto [logger, close] = bootLogger(data_dir, events);
    logger->Error(std::string(eventlog::kMsgStartFailed), {{"err", err}});
    close();
  }
  events->Close();
  return err;
}

Error runAgent(const std::string& data_dir) {
  svc::Program program(
      {.run = [data_dir](const Context& ctx) { return agentMain(ctx, data_dir); }});
  auto service = newService(data_dir, &program);
  if (!service) return service.error();
  // The interrupt scope (on Windows the console handler) is made only where the agent
  // runs at a prompt or under systemd: a Windows service process must have none.
  Error err = (*service)->Run(InterruptContext);
  // At a prompt a console close, logoff or shutdown waits for this before the process ends.
  StopFinished();
  return err;
}

}  // namespace larkspire::cli
