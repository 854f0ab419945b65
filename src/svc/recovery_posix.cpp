// systemd restarts a failed unit by its own Restart= setting, and a notify unit is
// "active" once the agent says so: nothing here talks to the manager.
#include "svc/platform.h"

namespace larkspire::svc {

Error platformSetRecovery() { return {}; }
Error platformRefreshRecovery() { return {}; }
Error platformWaitReady(const Context&) { return {}; }

}  // namespace larkspire::svc
