// The checks of `larkspire-agent diagnose`, in the order an administrator walks them: the
// data directory, config.json, the ledger, the service, the clock, the way to the service
// (proxy, connection, certificate, WebSocket upgrade, credentials), the spooler, SumatraPDF
// on Windows, and the update server. Every look is read-only and safe beside the running
// service; nothing secret is printed. What comes from outside this module (the service
// manager, the print backend, the build's facts) is handed in through Env.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "diagnose/runner.h"
#include "printer/backend.h"
#include "svc/service.h"
#include "update/minisign.h"

namespace larkspire::diagnose {

struct Env {
  std::string data_dir;
  std::string version;      // this build's version
  std::string update_base;  // the update base URL, ending in "/agent/"
  std::string update_ca;    // extra trust anchors of the update server; empty: the system's
  std::string ca_file;      // extra trust anchors of the service; empty: the system's
  // "larkspire-agent <command> (...)": how this system words a command to run.
  std::function<std::string(const std::string& command)> hint;
  std::function<Result<std::string>(const std::string& origin)> socket_url;
  std::function<Result<svc::State>()> service_state;
  std::function<std::unique_ptr<printer::Backend>()> backend;
  std::function<Result<update::SigningKey>()> public_key = update::PublicKey;
  // The folder SumatraPDF.exe is looked for in (Windows); empty when unknown.
  std::string exe_dir;
  const Clock* clock = &Clock::Real();
};

// Every check of this system, sharing what earlier ones found. Env is copied into state
// that outlives the runner.
std::vector<Check> Checks(const Env& env);

// The clock check's verdict for a difference of `skew` (service's time minus ours).
Outcome judgeSkew(Duration skew);

// What to do about a request to the service that failed with libcurl's `message`.
std::string connectionAction(const std::string& message);

// An HTTP "Date" header value (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
Result<SystemTime> parseHTTPDate(std::string_view text);

}  // namespace larkspire::diagnose
