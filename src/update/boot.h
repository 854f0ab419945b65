// The first starts of a freshly installed release: each start of the target version that
// has not proven healthy is counted, and the third puts the previous executable back and
// records the version as rolled back. A version proves healthy when the service accepts
// its hello or after it has run for a while.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "update/replace.h"
#include "update/state.h"

namespace larkspire::update {

// Puts the executable at the backup path back in place of the running one.
using RestoreFunc = std::function<Error(const std::filesystem::path& backup)>;

// Starts of an unproven target beyond this many roll it back.
inline constexpr int64_t kMaxBootAttempts = 2;

struct BootResult {
  bool rolled_back = false;
  Error err;
};

// Counts this start of `running` and rolls back when it is one too many. Failures:
// "rollback: %w" (nothing written, the next start tries again), "previous binary restored
// but the update state was not saved: %w", and the state's own errors.
BootResult Boot(Store& store, std::string_view running, const RestoreFunc& restore);

// The change that marks `running` healthy when it is the unproven target; ErrNoChange
// otherwise.
std::function<Error(State&)> MarkHealthy(std::string running);

// Waits `after` on the clock, then marks `running` healthy. The context's error when it
// ends first.
Error HealthyAfter(const Context& ctx, Store& store, const std::string& running, Duration after,
                   const Clock& clock = Clock::Real());

// Restores by copying the backup's content over the executable at `exe` (no digest, no
// backup of the replaced file), with the file steps of `ops`.
RestoreFunc RestoreFrom(std::filesystem::path exe, FileOps& ops = systemFileOps());

}  // namespace larkspire::update
