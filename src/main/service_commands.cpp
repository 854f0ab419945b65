#include "main/service_commands.h"

#include <thread>

#include "base/file.h"
#include "base/sync.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "config/datadir.h"
#include "netx/proxy.h"
#include "svc/install.h"
#include "svc/program.h"

namespace larkspire::cli {

namespace {
constexpr Duration kActionBound = std::chrono::seconds(60);
}  // namespace

Error runBounded(const std::string& name, Duration bound, std::function<Error()> op,
                 const Clock& clock) {
  // One slot: the operation can always hand in its result and end, even after nobody
  // waits for it any more. Left running at the bound: the command ends the process, and
  // the service manager may still finish the request on its side.
  auto result = std::make_shared<BoundedQueue<Error>>(1);
  std::thread([result, op = std::move(op)] { result->TryPush(op()); }).detach();
  ClockLimit limit(Context::Background(), clock, bound);
  if (auto err = result->Pop(limit.ctx())) return *err;
  return Error::New(Str(name, " did not finish within ", FormatDuration(bound),
                        "; check the service state with: larkspire-agent status"));
}

Error serviceAction(const std::string& action, const std::string& data_dir,
                    const std::string& proxy_url, std::ostream& out,
                    const ServiceCommandDeps& deps) {
  auto cfg = serviceConfig(data_dir);
  if (!cfg) return cfg.error();
  const bool install = action == "install";
  if (install) {
    auto exe = deps.prepareInstall(data_dir);
    if (!exe) return exe.error();
    cfg->Executable = *exe;  // the service manager runs exactly the file that was checked
    if (!proxy_url.empty()) {
      if (Error err = config::SetProxyURL(data_dir, proxy_url)) return err;
      out << "Saved proxy_url " << netx::Redact(proxy_url) << " to "
          << PathString(config::DataLayout(data_dir).ConfigFile()) << "\n";
    }
  }
  // The operation may outlive this call (runBounded), so it owns what it uses.
  auto program = std::make_shared<svc::Program>(svc::ProgramOptions{.hooks = deps.hooks});
  auto made = deps.newService(*cfg, program.get());
  if (!made) return made.error();
  std::shared_ptr<svc::Service> service = std::move(*made);
  std::function<Error()> op;
  if (install) {
    op = [service, program, hooks = deps.hooks] { return svc::Reinstall(*service, hooks); };
  } else {
    op = [service, program, cfg = *cfg, action] { return svc::Control(*service, cfg, action); };
  }
  return runBounded(action, kActionBound, std::move(op), *deps.clock);
}

Error statusCommand(const std::string& data_dir, std::ostream& out,
                    const ServiceCommandDeps& deps) {
  svc::Program program({.hooks = deps.hooks});
  auto service = newService(data_dir, &program, deps.newService);
  if (!service) return service.error();
  auto state = (*service)->Status();
  if (!state) return state.error();
  switch (*state) {
    case svc::State::NotInstalled: out << "not installed\n"; break;
    case svc::State::Running:
      out << "running\n";
      if (!uiAvailable(data_dir)) {
        out << "The local UI is not available (another program may be using its port). "
               "Printing continues. Details: type \""
            << PathString(config::DataLayout(data_dir).LogFile()) << "\" "
            << buildinfo::kAsAdministrator << "\n";
      }
      break;
    case svc::State::Stopped: out << "stopped\n"; break;
    default: out << "unknown\n"; break;
  }
  return {};
}

}  // namespace larkspire::cli
