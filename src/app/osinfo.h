// Facts about the computer that the agent reports: the operating system's version, the
// host name, and a stable hardware id derived from the machine's own identifier.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace larkspire::app {

// The system's true version as "major.minor.build" (Windows: RtlGetVersion, which no
// compatibility shim alters) or the kernel release (Linux).
Result<std::string> osVersion();

// The computer's host name.
Result<std::string> hostName();

// The machine's own identifier: MachineGuid from the 64-bit registry view on Windows,
// /etc/machine-id on Linux.
Result<std::string> machineKey();

// HMAC-SHA256 keyed with the machine identifier over the application word, as 64
// lower-case hex digits: stable for this machine, useless for recovering the identifier.
std::string protectedID(const std::string& machine_key, const std::string& app_word);

}  // namespace larkspire::app
