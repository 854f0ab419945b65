// The agent as Wine lets it install itself: every command is the real one, except that
// the install-time trust check (which Wine cannot pass: every file there is owned by the
// Wine user) accepts this executable where it lies and only creates the data directory,
// and the failure-actions flag that Wine's service manager lacks is excused. The
// installer tests package it under the agent's name to follow the package through
// msiexec's install, upgrade and removal.
#include "base/win32.h"

#include <iostream>
#include <system_error>

#include "base/file.h"
#include "main/cli.h"
#include "main/process_facts.h"
#include "main/service_commands.h"
#include "svc/platform.h"

int main(int argc, char** argv) {
  using namespace larkspire;
  cli::PrepareConsole();
  cli::ServiceCommandDeps deps;
  deps.prepareInstall = [](const std::string& data_dir) -> Result<std::string> {
    auto self = modulePath();
    if (!self) return self.error();
    std::error_code ec;
    fs::create_directories(fs::absolute(fs::path(data_dir)), ec);
    if (ec) return FileError("create data dir", ec);
    return PathString(*self);
  };
  deps.hooks.setRecovery = [] {
    Error err = svc::platformSetRecovery();
    return err.Code() == ERROR_INVALID_LEVEL ? Error() : err;
  };
  cli::Actions actions = cli::DefaultActions();
  actions.service = [deps](const std::string& action, const std::string& dir,
                           const std::string& proxy, std::ostream& out) {
    return cli::serviceAction(action, dir, proxy, out, deps);
  };
  actions.status = [deps](const std::string& dir, std::ostream& out) {
    return cli::statusCommand(dir, out, deps);
  };
  return cli::Execute(cli::Arguments(argc, argv), actions, std::cout, std::cerr);
}
