// Registering the service afresh: any existing registration is stopped and removed, the
// new one is installed with retries (the service manager may still be letting go of the
// old one), then it gets its recovery actions.
#pragma once

#include "base/error.h"
#include "svc/platform.h"
#include "svc/service.h"

namespace larkspire::svc {

// Removes an existing registration, then installs; failing installs are retried every
// 500 ms, ten attempts in all, and the last error is returned.
Error install(Service& service, const Hooks& hooks);

// install, then the recovery actions ("set the service recovery actions: <cause>").
Error Reinstall(Service& service, const Hooks& hooks = PlatformHooks());

}  // namespace larkspire::svc
