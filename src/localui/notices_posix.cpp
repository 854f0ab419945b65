#include "localui/agent.h"

namespace larkspire::localui {

// CUPS queues are visible to the agent whoever added them: nothing to advise.
std::vector<std::string> PlatformNotices() { return {}; }

}  // namespace larkspire::localui
