// What the svc package asks of the service manager directly (recovery actions, the wait
// until the manager shows the service running), the pause between installation attempts
// and the process exit: gathered in `Hooks` so the start, stop and installation logic can
// run against doubles. `PlatformHooks` is this build's set.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::svc {

// One restart after a failure; the list holds one entry per failure, the last entry
// repeating for every later failure.
struct RecoveryAction {
  std::chrono::milliseconds delay;
};
const std::vector<RecoveryAction>& recoveryActions();
// The failure count starts afresh after this long without failure.
inline constexpr std::chrono::seconds kRecoveryReset{86400};

struct Hooks {
  std::function<void(Duration)> pause;
  std::function<Error()> setRecovery;
  std::function<Error(const Context&)> waitReady;
  std::function<Error()> refreshRecovery;
  std::function<void(int)> exit;
};

// The real ones: the calls below, a sleep on the real clock, and an immediate process exit
// (no destructors or exit handlers: other tasks may still be running).
Hooks PlatformHooks();

// Writes the recovery actions to the registration (Windows; nothing elsewhere).
Error platformSetRecovery();
// platformSetRecovery when the service manager started this process; nothing at a prompt.
Error platformRefreshRecovery();
// Under the service manager: waits (at most 30 s) until it reports the service running.
// At a prompt it returns at once.
Error platformWaitReady(const Context& ctx);

}  // namespace larkspire::svc
