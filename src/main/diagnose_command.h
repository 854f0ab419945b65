// The diagnose command: the checks wired to this system's service manager, print backend
// and build facts, run under the command's time limit and printed.
#pragma once

#include <ostream>
#include <string>

#include "main/hints.h"

namespace larkspire::cli {

struct DiagnoseDeps {
  ServiceFactory newService = svc::New;
  std::string ca_file;  // extra trust anchors for the service (tests); empty: the system's
};

// Returns the exit status: 0 when no check failed, 1 otherwise.
int diagnoseCommand(const std::string& data_dir, bool json, std::ostream& out,
                    const DiagnoseDeps& deps = {});

}  // namespace larkspire::cli
