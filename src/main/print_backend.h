// The platform's print backend for the agent: CUPS on Linux; none yet on Windows.
#pragma once

#include <memory>

#include "printer/backend.h"

namespace larkspire::cli {

std::unique_ptr<printer::Backend> newPrintBackend();

}  // namespace larkspire::cli
