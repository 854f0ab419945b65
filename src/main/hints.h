// Small facts the commands share: the running executable, whether the local page is up,
// the service registration and wrapper for a data directory, and the boot logger.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "log/log.h"
#include "svc/service.h"
#include "svc/service_config.h"

namespace larkspire::cli {

// "larkspire-agent <command> (as root)", "(from an administrator prompt)" on Windows
std::string Hint(const std::string& command);

// The running executable's path with every link resolved.
Result<std::string> executable();

// True when the local page's open code file "ui-token" exists (a failure to look, such as
// access denied, counts as existing) and something accepts connections on the page's
// port (from "config.json"; the default port when it cannot be read).
bool uiAvailable(const std::string& data_dir);

// Removes an open code file that a dead agent left behind; a missing file is fine, any
// other failure is logged.
void removeStaleOpenCode(const std::string& data_dir);

// The registration with "--data-dir <absolute path>" appended when the data directory is
// not the default.
Result<svc::ServiceConfig> serviceConfig(const std::string& data_dir);

// Makes the service wrapper for a configuration (svc::New, or a double).
using ServiceFactory = std::function<Result<std::unique_ptr<svc::Service>>(
    const svc::ServiceConfig& config, svc::Runnable* program)>;

// The wrapper for the data directory's registration (serviceConfig), driving `program`.
Result<std::unique_ptr<svc::Service>> newService(const std::string& data_dir,
                                                 svc::Runnable* program,
                                                 const ServiceFactory& make = svc::New);

// The log used before the main log exists: JSON lines appended to agent.log (created
// owner-only), or to standard error when the file cannot be opened. Call the returned
// function to close the file.
std::pair<std::shared_ptr<const log::Logger>, std::function<void()>> bootLogger(
    const std::string& data_dir, std::shared_ptr<log::Tap> tap = nullptr);

}  // namespace larkspire::cli
