#include "svc/service_config.h"

namespace larkspire::svc {

ServiceConfig ConfigFor(std::string_view os) {
  ServiceConfig c;
  c.Name = "larkspire-agent";
  c.DisplayName = "Larkspire Agent";
  c.Description = "Connects this computer's printers to Larkspire.";
  c.Arguments = {"run"};
  if (os == "windows") {
    c.Dependencies = {"Spooler"};
  } else {
    c.Dependencies = {"cups.service"};
  }
  c.Options = {{"StartType", "automatic"}, {"DelayedAutoStart", "true"}};
  return c;
}

}  // namespace larkspire::svc
