#include "svc/install.h"

namespace larkspire::svc {

namespace {
constexpr int kInstallAttempts = 10;
constexpr Duration kInstallPause = std::chrono::milliseconds(500);

// One attempt at an existing (or possibly existing) registration: changed in place, or
// made afresh when it turns out there is none after all.
Error replace(Service& service) {
  Error err = service.Reconfigure();
  if (err.Is(ErrNotInstalled())) err = service.Install();
  return err;
}
}  // namespace

Error install(Service& service, const Hooks& hooks) {
  auto state = service.Status();
  if (state && *state == State::NotInstalled) return service.Install();
  // It exists, or the query failed and it may. A stop that fails (the service was not
  // running) does not matter.
  (void)service.Stop();
  Error err;
  for (int attempt = 1; attempt <= kInstallAttempts; ++attempt) {
    if (attempt > 1) hooks.pause(kInstallPause);
    err = replace(service);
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
