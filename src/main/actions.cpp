#include "base/text.h"
#include "localui/open.h"
#include "main/agent.h"
#include "main/cli.h"
#include "main/hints.h"

namespace larkspire::cli {

namespace {
Error NotYet(const std::string& command) {
  return Error::New(command + " is not available yet in this build");
}
}  // namespace

Actions DefaultActions() {
  Actions a;
  a.run = runAgent;
  a.open = [](const std::string& data_dir) { return localui::openUI(data_dir); };
  a.service = [](const std::string& action, const std::string&, const std::string&) {
    return NotYet(action);
  };
  a.status = [](const std::string&, std::ostream&) { return NotYet("status"); };
  return a;
}

}  // namespace larkspire::cli
