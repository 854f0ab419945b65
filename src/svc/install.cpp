#include "svc/install.h"

namespace larkspire::svc {

namespace {
constexpr int kInstallAttempts = 10;
constexpr Duration kInstallPause = std::chrono::milliseconds(500);
}  // namespace

Error install(Service& service, const Hooks& hooks) {
  auto state = service.Status();
  if (state && *state == State::NotInstalled) return service.Install();
  // It exists, or the query failed and it may: clear the way. A stop that fails (the
  // service was not running) does not matter; a removal that fails does.
  (void)service.Stop();
  if (Error err = service.Uninstall()) return err;
  Error err;
  for (int attempt = 1; attempt <= kInstallAttempts; ++attempt) {
    if (attempt > 1) hooks.pause(kInstallPause);
    err = service.Install();
    if (!err) return {};
  }
  return err;
}

Error Reinstall(Service& service, const Hooks& hooks) {
  if (Error err = install(service, hooks)) return err;
  if (Error err = hooks.setRecovery()) return err.Wrap("set the service recovery actions");
  return {};
}

}  // namespace larkspire::svc
