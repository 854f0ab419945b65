#include "eventlog/writer.h"

namespace larkspire::eventlog {

// The Linux agent's records reach the journal through its own log file and systemd.
OpenWriter SystemWriter(std::string) { return {}; }

}  // namespace larkspire::eventlog
