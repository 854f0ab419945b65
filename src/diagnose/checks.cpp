/*
 * Runs the local diagnosis checks and assembles the full list the runner walks. Shared caches the
 * config, the ledger inspection and the service state, each behind one mutex, so each is looked up
 * once however many checks ask for it. Checks wraps every check function in a closure that holds
 * the Shared through a shared_ptr, so the cache lives as long as any check does. Each check turns
 * what it finds into an Ok, Warn or Fail outcome with an action for the administrator.
 */
#include "diagnose/checks.h"

#include <memory>

#include "base/file.h"
#include "base/text.h"
#include "config/datadir.h"
#include "diagnose/shared.h"
#include "netx/proxy.h"
#include "svc/install_prepare.h"

namespace larkspire::diagnose {

namespace {

using namespace std::chrono_literals;

// A writer that is between two transactions lets go within milliseconds; a running agent
// keeps the file for good, and then waiting longer tells nothing more.
constexpr std::chrono::milliseconds kLedgerWait{300};

// Matched on the message text alone, so a change in the ledger error's wording would turn a locked
// ledger into a plain failure.
bool lockedByOther(const Error& err) {
  return err.message().find("database is locked") != std::string::npos;
}

// The map orders states by name; for example {done: 3, failed: 1} gives "jobs: 3 done, 1 failed",
// with the trailing comma removed by pop_back.
std::string jobCounts(const std::map<std::string, int64_t>& states) {
  if (states.empty()) return "no jobs";
  std::string out = "jobs:";
  for (const auto& [state, n] : states) out += Str(" ", n, " ", state, ",");
  out.pop_back();
  return out;
}

}  // namespace

Result<config::Config> Shared::config() {
  std::lock_guard lock(mu_);
  // The lock is held across the load, so checks that ask at the same time wait for one load
  // instead of each reading the file.
  if (!config_) config_ = config::Load(env.data_dir);
  return *config_;
}

Result<store::Inspection> Shared::ledger() {
  std::lock_guard lock(mu_);
  if (!ledger_) {
    // kLedgerWait bounds how long the inspection waits on a ledger that another process holds.
    ledger_ = store::Inspect(config::DataLayout(env.data_dir).LedgerFile(), kLedgerWait);
  }
  return *ledger_;
}

Result<svc::State> Shared::serviceState() {
  std::lock_guard lock(mu_);
  if (!state_) state_ = env.service_state();
  return *state_;
}

Outcome checkDataDir(Shared& s) {
  const std::string& dir = s.env.data_dir;
  // svc::checkDataDir's error message becomes the finding, with install named as the repair.
  if (Error err = svc::checkDataDir(dir)) {
    return Fail(err.message(), Str("let install create or repair it: ", s.env.hint("install")));
  }
  return Ok(dir + ": only the administrators can change it");
}

Outcome checkConfig(Shared& s) {
  auto cfg = s.config();
  const std::string file = PathString(config::DataLayout(s.env.data_dir).ConfigFile());
  if (!cfg) return Fail(cfg.error().message(), "correct or remove the setting in " + file);
  std::string detail = Str("api_origin ", cfg->APIOrigin, ", local page port ", cfg->LocalUIPort);
  detail += cfg->ProxyURL.empty() ? ", no proxy_url" : ", proxy_url " + netx::Redact(cfg->ProxyURL);
  return Ok(detail);
}

Outcome checkLedger(Shared& s) {
  const std::string file = PathString(config::DataLayout(s.env.data_dir).LedgerFile());
  std::error_code ec;
  // Only a definite "not there" warns; when the lookup itself fails (ec set), the inspection below
  // reports the problem instead.
  if (!fs::exists(U8Path(file), ec) && !ec) {
    return Warn(file + " does not exist yet; the agent creates it when it starts",
                "start the service: " + s.env.hint("start"));
  }
  auto ledger = s.ledger();
  if (!ledger) {
    // A locked ledger is normal while the service runs, so the service state decides between Ok
    // and another holder; an unreadable state counts as not running.
    if (lockedByOther(ledger.error())) {
      auto state = s.serviceState();
      if (state && *state == svc::State::Running) {
        return Ok(file +
                  " is held by the running service (looked into only while it is "
                  "stopped)");
      }
      return Fail(file + " is locked by another program",
                  "stop the other larkspire-agent (a \"run\" at a prompt?) and run diagnose "
                  "again");
    }
    return Fail(ledger.error().message(),
                Str("stop the service, move ", file,
                    " aside, start the service and sign in again from the local page"));
  }
  // integrity is the inspection's verdict text; anything but "ok" is shown as the reason for the
  // damage.
  if (ledger->integrity != "ok") {
    return Fail(Str(file, " is damaged: ", ledger->integrity),
                Str("stop the service, move ", file,
                    " aside, start the service and sign in again from the local page"));
  }
  return Ok(Str(file, " is sound; ", jobCounts(ledger->states),
                ledger->credentials ? "; signed in" : "; not signed in"));
}

Outcome checkService(Shared& s) {
  auto state = s.serviceState();
  if (!state) return Fail(state.error().message(), "check the service manager's own log");
  switch (*state) {
    case svc::State::Running: return Ok("running");
    case svc::State::Stopped: return Warn("stopped", "start it: " + s.env.hint("start"));
    case svc::State::NotInstalled:
      return Warn("not installed", "install it: " + s.env.hint("install"));
    // Unknown breaks out to the shared warning below, which also covers any value outside the
    // listed states.
    case svc::State::Unknown: break;
  }
  return Warn("in an unknown state", "check the service manager's own log");
}

std::vector<Check> Checks(const Env& env) {
  // Shared is made once and captured by every closure, so all checks read one cache.
  auto s = std::make_shared<Shared>(env);
  // local adapts checks that ignore the Context, net those that pass it on for their requests;
  // both keep s alive.
  auto local = [s](Outcome (*fn)(Shared&)) { return [s, fn](const Context&) { return fn(*s); }; };
  auto net = [s](Outcome (*fn)(Shared&, const Context&)) {
    return [s, fn](const Context& ctx) { return fn(*s, ctx); };
  };
  // Together within the whole diagnosis's limit (RunOptions::total) even when every check
  // runs into its own. The connection and the certificate read the clock's request.
  std::vector<Check> checks = {
      {"data directory", 1s, local(checkDataDir)},
      {"config", 1s, local(checkConfig)},
      {"ledger", 2s, local(checkLedger)},
      {"service", 3s, local(checkService)},
      {"clock", 5s, net(checkClock)},
      {"proxy", 1s, local(checkProxy)},
      {"connection", 1s, net(checkConnection)},
      {"certificate", 1s, net(checkCertificate)},
      {"websocket", 3s, net(checkUpgrade)},
      {"credentials", 3s, net(checkCredentials)},
      {"spooler", 3s, net(checkSpooler)},
  };
#ifdef _WIN32
  // SumatraPDF is checked on Windows only, after the spooler.
  checks.push_back({"sumatrapdf", 1s, local(checkSumatra)});
#endif
  // The update check is appended last on every system.
  checks.push_back({"updates", 3s, net(checkUpdates)});
  return checks;
}

}  // namespace larkspire::diagnose
