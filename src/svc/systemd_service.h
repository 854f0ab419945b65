// The Linux service wrapper: the agent as the systemd unit "<name>.service". It owns the
// unit file (written on install, removed on uninstall), drives systemctl as a child
// process (never through a shell) and tells systemd when the agent is ready, alive and
// stopping. svc::New uses the system's folders; tests point them elsewhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "svc/service.h"

namespace larkspire::svc {

struct SystemdOptions {
  // Where the unit file goes.
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // The systemctl program; started directly.
  std::string systemctl = "/usr/bin/systemctl";
  // How long one systemctl call may take; a stop waits for the agent's own stop, which
  // systemd ends after the unit's TimeoutStopSec.
  Duration systemctl_timeout = std::chrono::seconds(90);
  // The watchdog's keep-alives are timed on this clock.
  const Clock* clock = &Clock::Real();
};

std::unique_ptr<Service> NewSystemd(const ServiceConfig& config, Runnable* program,
                                    SystemdOptions options);

// The state in the output of "systemctl show -p LoadState,ActiveState <unit>".
State ParseSystemdState(std::string_view show);

// False when systemd started this process as a service: its parent is systemd itself
// (process 1) and systemd gave it an invocation id. A shell started from a systemd
// service inherits the id but not the parent, so it counts as a prompt.
bool InteractiveFor(int parent_pid, std::string_view invocation_id);

}  // namespace larkspire::svc
