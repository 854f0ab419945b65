/*
 * Builds the default command table: each Actions entry is bound to the real code for run, open,
 * service control, status and diagnose, through lambdas that only pass their arguments on.
 */
#include "localui/open.h"
#include "main/agent.h"
#include "main/cli.h"
#include "main/diagnose_command.h"
#include "main/service_commands.h"

namespace larkspire::cli {

Actions DefaultActions() {
  Actions a;
  a.run = runAgent;
  a.open = [](const std::string& data_dir) { return localui::openUI(data_dir); };
  a.service = [](const std::string& action, const std::string& data_dir,
                 const std::string& proxy_url,
                 std::ostream& out) { return serviceAction(action, data_dir, proxy_url, out); };
  a.status = [](const std::string& data_dir, std::ostream& out) {
    return statusCommand(data_dir, out);
  };
  a.diagnose = [](const std::string& data_dir, bool json, std::ostream& out) {
    return diagnoseCommand(data_dir, json, out);
  };
  return a;
}

}  // namespace larkspire::cli
