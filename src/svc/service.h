// The service wrapper: what the agent needs of the system's service manager (the Windows
// service control manager; systemd on Linux). It registers the agent, starts, stops and
// queries it, and runs a program either under the manager or in the foreground at a
// prompt. One implementation per operating system, plus a fake for tests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "svc/service_config.h"

namespace larkspire::svc {

enum class State { NotInstalled, Running, Stopped, Unknown };

// The start and stop callbacks the wrapper drives; `Program` is the agent's.
class Runnable {
 public:
  virtual ~Runnable() = default;
  // Starts the program's work and returns at once.
  virtual Error Start() = 0;
  // Ends the program's work; returns once it has ended or given up waiting.
  virtual Error Stop() = 0;
};

// Makes the process's interrupt scope (Ctrl+C, SIGTERM): called at most once, and only
// where the process stops on an interrupt. On Windows that is only at a prompt: making it
// installs the console handler, which a service process must not have.
using InterruptScope = std::function<Context()>;

// The cause of every "service <name> is not installed" error.
const Error& ErrNotInstalled();

class Service {
 public:
  virtual ~Service() = default;
  // Under the Windows service manager: answers its start request with Start, reports
  // running once Start returned, and answers stop and shutdown with Stop. At a prompt,
  // and under systemd (whose stop request is SIGTERM): Start, wait until the scope that
  // `interrupt` makes ends, Stop.
  virtual Error Run(const InterruptScope& interrupt) = 0;
  // Registers the service; fails with "service <name> already exists" when it does.
  virtual Error Install() = 0;
  // Changes an existing registration to this configuration in place, leaving whatever
  // else holds it (a management console, the manager's own bookkeeping) undisturbed.
  // Fails with "service <name> is not installed" (ErrNotInstalled) when there is none.
  virtual Error Reconfigure() = 0;
  // Removes the registration; fails with "service <name> is not installed" when none.
  virtual Error Uninstall() = 0;
  // Asks the manager to start the service and returns without waiting.
  virtual Error Start() = 0;
  // Sends the stop request and returns when the manager reports the service stopped.
  virtual Error Stop() = 0;
  // NotInstalled is a result, not an error.
  virtual Result<State> Status() = 0;
};

// This operating system's wrapper for `config`, driving `program` (null for the control
// commands, which never run the program). Fails when the configuration has no name.
Result<std::unique_ptr<Service>> New(const ServiceConfig& config, Runnable* program);

// True when the process was started at a prompt, false when the service manager
// started it.
bool Interactive();

// The operation named by `action` ("start", "stop", "restart", "install", "uninstall");
// any other word fails with "Unknown action <word>", and a failing operation with
// "Failed to <action> <display name>: <cause>".
Error Control(Service& service, const ServiceConfig& config, std::string_view action);

// What a wrapper does at a prompt (and under systemd, whose stop request is SIGTERM):
// starts the program, waits until `interrupted` ends, stops it.
Error RunAtPrompt(Runnable& program, const Context& interrupted);

}  // namespace larkspire::svc
