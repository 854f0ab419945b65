/*
 * Supplies the restart schedule and the real Hooks, whose service-manager calls go straight to the
 * platform functions.
 */
#include "svc/platform.h"

#include <cstdlib>

#include "base/clock.h"

namespace larkspire::svc {

const std::vector<RecoveryAction>& recoveryActions() {
  using namespace std::chrono_literals;
  // The first and second failures restart after 5 s; the third and every later one after 30 s.
  static const std::vector<RecoveryAction> actions = {{5000ms}, {5000ms}, {30000ms}};
  return actions;
}

Hooks PlatformHooks() {
  return {
      .pause = [](Duration d) { Clock::Real().Sleep(Context::Background(), d); },
      .setRecovery = platformSetRecovery,
      .waitReady = platformWaitReady,
      .refreshRecovery = platformRefreshRecovery,
      .exit = [](int code) { std::_Exit(code); },
  };
}

}  // namespace larkspire::svc
