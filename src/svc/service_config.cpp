#include "svc/service_config.h"

namespace larkspire::svc {

ServiceConfig ConfigFor(std::string_view os) {
  ServiceConfig c;
  c.Name = "larkspire-agent";
  c.DisplayName = "Larkspire Agent";
  c.Description = "Connects this computer's printers to Larkspire.";
  c.Arguments = {"run"};
  // No hard dependency on the Windows spooler: restarting it (the routine fix for a
  // stuck queue) would stop the agent with it, and nothing would start it again. The
  // agent waits for a spooler that is away and lists its printers again once it is back.
  // The systemd unit only orders itself after CUPS and wants it (no stop with it).
  if (os != "windows") c.Dependencies = {"cups.service"};
  c.Options = {{"StartType", "automatic"}, {"DelayedAutoStart", "true"}};
  return c;
}

}  // namespace larkspire::svc
