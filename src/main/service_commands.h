// The service control commands: install (with the install-time checks and the proxy
// setting), uninstall, start and stop under a 60-second bound, and status with its hint
// when the local page is down. Their collaborators are handed in so tests can replace
// the service manager, the install checks and the clock.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "main/hints.h"
#include "svc/install_prepare.h"
#include "svc/platform.h"

namespace larkspire::cli {

struct ServiceCommandDeps {
  std::function<Result<std::string>(const std::string& data_dir)> prepareInstall =
      svc::prepareInstall;
  ServiceFactory newService = svc::New;
  svc::Hooks hooks = svc::PlatformHooks();
  const Clock* clock = &Clock::Real();
};

// Runs `op` on a task of its own and waits at most `bound` on `clock` for its result:
// "<name> did not finish within <bound>; check the service state with: larkspire-agent
// status". The operation is not cancelled; the process ends soon after without it.
Error runBounded(const std::string& name, Duration bound, std::function<Error()> op,
                 const Clock& clock);

// install, uninstall, start or stop for the data directory. Writes the "Saved proxy_url"
// line to `out`; the success line is the caller's.
Error serviceAction(const std::string& action, const std::string& data_dir,
                    const std::string& proxy_url, std::ostream& out,
                    const ServiceCommandDeps& deps = {});

// Writes the service's state ("not installed", "running", "stopped", "unknown") and, for
// a running service whose local page has not started, where to look.
Error statusCommand(const std::string& data_dir, std::ostream& out,
                    const ServiceCommandDeps& deps = {});

}  // namespace larkspire::cli
