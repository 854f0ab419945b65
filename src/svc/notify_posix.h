// Notifications to systemd about the service's life: ready, stopping and the watchdog's
// keep-alive, as datagrams to systemd's notify socket (its documented protocol). Without a notify
// socket in the environment (the agent was not started by systemd as a notify service) they do
// nothing and succeed.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::svc {

// Sends one state line such as "READY=1" to the socket named by NOTIFY_SOCKET.
Error Notify(std::string_view state);

// The watchdog interval systemd expects keep-alives within, when WATCHDOG_USEC is set for
// this process (WATCHDOG_PID, when present, names it); nullopt otherwise.
std::optional<Duration> WatchdogInterval();

}  // namespace larkspire::svc
