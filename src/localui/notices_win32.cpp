/*
 * The Windows build's one notice: the service cannot see per-user printer connections, and there
 * are two ways to make a printer visible to it.
 */
#include "localui/agent.h"

namespace larkspire::localui {

std::vector<std::string> PlatformNotices() {
  return {
      "Printers connected per user (\\\\server\\printer) are not visible to the Larkspire "
      "service, which runs as LocalSystem. Add the printer as a local TCP/IP printer, or make "
      "the connection machine-wide from an administrator prompt: rundll32 "
      "printui.dll,PrintUIEntry /ga /n\\\\server\\printer, then restart the Print Spooler "
      "service."};
}

}  // namespace larkspire::localui
