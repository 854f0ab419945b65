// The systemd unit that runs the agent on Linux: its text for a registration, an
// executable and a data directory, and the quoting that keeps paths with blanks, quotes,
// '%' or '$' intact through systemd's parsing of the unit file.
#pragma once

#include <string>
#include <string_view>

#include "svc/service_config.h"

namespace larkspire::svc {

// The unit file's text. `executable` must be absolute; the command line is the
// executable followed by config.Arguments; `data_dir` is the one path the agent may write.
std::string SystemdUnit(const ServiceConfig& config, std::string_view executable,
                        std::string_view data_dir);

// One word of an ExecStart= line: quoted when systemd would otherwise split or unescape
// it, with '%' (specifiers) and '$' (environment variables) escaped.
std::string SystemdExecWord(std::string_view word);

}  // namespace larkspire::svc
