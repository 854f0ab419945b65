/*
 * Gives the spooler advice for systems that print through CUPS.
 */
#include "diagnose/shared.h"

namespace larkspire::diagnose {

std::string spoolerAction() { return "start CUPS (systemctl start cups) and run diagnose again"; }

}  // namespace larkspire::diagnose
