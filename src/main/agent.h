// The agent's start-up and shutdown sequence, run by `run` (and by the service).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::cli {

// Brings the agent up for the data directory, runs it until ctx ends, tears it down.
Error agentMain(const Context& ctx, const std::string& data_dir);

// The `run` command: the agent in the foreground until interrupted.
Error runAgent(const std::string& data_dir);

}  // namespace larkspire::cli
