#include "svc/notify_posix.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <string>

#include "base/file.h"

namespace larkspire::svc {

Error Notify(std::string_view state) {
  // The variables stay set: the watchdog and the stop notification need them later.
  const int r = ::sd_notify(0, std::string(state).c_str());
  if (r < 0) return SystemError("notify systemd " + std::string(state), -r);
  return {};
}

std::optional<Duration> WatchdogInterval() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace larkspire::svc
