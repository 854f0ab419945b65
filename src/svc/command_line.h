// The command line the Windows service manager starts the service with: the executable's
// path and its arguments, each quoted so that the C runtime's parser gives them back
// unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspire::svc {

// `arg` as one argument of a Windows command line: unchanged when it has no blank, tab,
// line feed, vertical tab or double quote and is not empty; otherwise in double quotes,
// with the quotes inside and the backslashes before any quote escaped.
std::string quoteArgument(std::string_view arg);

// The executable's path, always in double quotes (a path under "Program Files" has a
// blank, and an unquoted one lets the system try "C:\Program.exe"), then the arguments.
std::string commandLine(std::string_view executable, const std::vector<std::string>& args);

}  // namespace larkspire::svc
