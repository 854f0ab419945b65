// What the command line needs to know about its own process, per operating system.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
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

// A scope that ends when the user interrupts the process (Ctrl+C, SIGTERM; on Windows
// also the console's close, logoff and shutdown events). Call once, and on Windows only
// at a prompt: it installs the console handler, and the system ends a process whose
// handler takes a logoff or shutdown event, which under the service manager would end
// the service at every user's logoff.
Context InterruptContext();

// Tells the process that the agent's orderly stop after an interrupt has finished. On
// Windows the console handler holds a close, logoff or shutdown event until then (the
// system ends the process once the handler returns); nothing on POSIX.
void StopFinished();

#ifdef _WIN32
// What the console handler does with one event (a CTRL_*_EVENT value): Ctrl+C and
// Ctrl+Break end the interrupt scope; close, logoff and shutdown end it and wait, at most
// `bound` on `clock`, for StopFinished. False for an event left to the next handler.
// The handler passes the real clock and a bound within the system's limit.
bool onConsoleControl(unsigned long event, const Clock& clock, Duration bound);
#endif

}  // namespace larkspire::cli
