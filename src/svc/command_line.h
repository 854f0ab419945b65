// The command line the Windows service manager starts the service with: the executable's
// path and its arguments, quoted so that the C runtime's parser gives them back unchanged.
#pragma once

#include <string>
#include <vector>

namespace larkspire::svc {

// The executable's path, always in double quotes (a path under "Program Files" has a
// blank, and an unquoted one lets the system try "C:\Program.exe"), then the arguments,
// quoted where needed.
std::string commandLine(const std::string& executable, const std::vector<std::string>& args);

}  // namespace larkspire::svc
