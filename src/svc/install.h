// Registering the service: a new registration when there is none, otherwise the existing
// one changed in place (anything that holds a handle to it, an open Services console for
// one, would keep a deleted registration alive and block a new one of the same name),
// with retries while the manager is busy with it; then the recovery actions.
#pragma once

#include "base/error.h"
#include "svc/platform.h"
#include "svc/service.h"

namespace larkspire::svc {

// Installs when nothing is registered; otherwise stops the service and changes its
// registration in place. Failing attempts are retried every 500 ms, ten attempts in all,
// and the last error is returned.
Error install(Service& service, const Hooks& hooks);

// install, then the recovery actions ("set the service recovery actions: <cause>").
Error Reinstall(Service& service, const Hooks& hooks = PlatformHooks());

}  // namespace larkspire::svc
