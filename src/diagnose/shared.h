// What the checks share: the environment and the facts one check finds for later ones
// (config, ledger, service state, the service's answer), each looked up once. A check
// that overran its limit may still be running, so every fact sits behind the mutex.
#pragma once

#include <mutex>
#include <optional>

#include "config/config.h"
#include "diagnose/checks.h"
#include "netx/http.h"
#include "store/inspect.h"

namespace larkspire::diagnose {

class Shared {
 public:
  explicit Shared(Env env) : env(std::move(env)) {}

  const Env env;

  Result<config::Config> config();
  Result<store::Inspection> ledger();
  Result<svc::State> serviceState();
  // One GET of the API origin with the certificate asked for, under ctx.
  Result<netx::Response> probe(const Context& ctx);

 private:
  std::mutex mu_;        // guards the local facts
  std::mutex probe_mu_;  // guards probe_; held across the request, which reads the config
  std::optional<Result<config::Config>> config_;
  std::optional<Result<store::Inspection>> ledger_;
  std::optional<Result<svc::State>> state_;
  std::optional<Result<netx::Response>> probe_;
};

// The checks, each over the shared facts.
Outcome checkDataDir(Shared& s);
Outcome checkConfig(Shared& s);
Outcome checkLedger(Shared& s);
Outcome checkService(Shared& s);
Outcome checkClock(Shared& s, const Context& ctx);
Outcome checkProxy(Shared& s);
Outcome checkConnection(Shared& s, const Context& ctx);
Outcome checkCertificate(Shared& s, const Context& ctx);
Outcome checkUpgrade(Shared& s, const Context& ctx);
Outcome checkCredentials(Shared& s, const Context& ctx);
Outcome checkSpooler(Shared& s, const Context& ctx);
Outcome checkUpdates(Shared& s, const Context& ctx);
// SumatraPDF beside the executable; only Windows prints through it.
#ifdef _WIN32
Outcome checkSumatra(Shared& s);
#endif
// What to do when the spooler does not answer, in this system's words.
std::string spoolerAction();

}  // namespace larkspire::diagnose
