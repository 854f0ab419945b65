// The systemd unit that runs the agent on Linux: its text for a registration, an
// executable and a data directory, and the quoting that keeps paths with blanks, quotes,
// '%' or '$' intact through systemd's parsing of the unit file.
#pragma once

#include <string>
#include <string_view>

#include "svc/service_config.h"

namespace larkspire::svc {

// The unit file's text. `executable` must be absolute; the command line is the
// executable followed by config.Arguments; `data_dir` is the path the agent may write,
// besides the executable's own folder (SystemdUpdateFolder).
std::string SystemdUnit(const ServiceConfig& config, std::string_view executable,
                        std::string_view data_dir);

// The executable's folder when it is one of the agent's own, named "larkspire" (such as
// /opt/larkspire), which the unit then lets the agent write so that it can update itself;
// empty for any other folder.
std::string SystemdUpdateFolder(std::string_view executable);

// One word of an ExecStart= line: quoted when systemd would otherwise split or unescape
// it, with '%' (specifiers) and '$' (environment variables) escaped.
std::string SystemdExecWord(std::string_view word);

}  // namespace larkspire::svc
