// What the command line needs to know about its own process, per operating system.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::cli {

// The process's arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> Arguments(int argc, char** argv);

// True when Windows Explorer started the process (a double-click on the executable).
bool StartedFromExplorer();

// The running executable's path as the system reports it, before links are resolved.
Result<std::string> ExecutablePath();

// Makes standard output and error carry UTF-8 unchanged.
void PrepareConsole();

// A scope that ends when the user interrupts the process (Ctrl+C, SIGTERM). Call once.
Context InterruptContext();

}  // namespace larkspire::cli
