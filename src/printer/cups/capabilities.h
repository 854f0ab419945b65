// A CUPS queue's capabilities: papers, custom size range, trays, media, resolutions,
// n-up, duplex, colour, copies and collation, read from its IPP printer attributes.
#pragma once

#include <string>

#include "base/error.h"
#include "protocol/messages.h"

namespace larkspire::printer::cups {

// Asks the CUPS server for the queue's attributes; the record is normalized.
Result<protocol::Capabilities> readCapabilities(const std::string& name);

}  // namespace larkspire::printer::cups
