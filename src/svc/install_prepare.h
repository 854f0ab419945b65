// Install-time checks: where the executable lies and the data directory's protection.
#pragma once

#include <string>

#include "base/error.h"

namespace larkspire::svc {

Result<std::string> prepareInstall(const std::string& data_dir);

}  // namespace larkspire::svc
