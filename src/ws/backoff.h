// Exponential back-off: a doubling ceiling from Base up to Max, and full jitter under it.
// The socket waits Next between reconnections; other retry loops use the plain Ceiling.
#pragma once

#include "base/context.h"
#include "base/random.h"

namespace larkspire::ws {

struct Backoff {
  Duration Base{0};
  Duration Max{0};
  // Uniform 64-bit draws; empty for the process's shared secure generator.
  RandomSource Rand;

  // Base doubled `attempt` times, or Max when that would pass Max (or overflow), and
  // for every attempt of 30 or more. Attempt 0 is the first retry.
  Duration Ceiling(int attempt) const;

  // A uniformly random delay in [0, Ceiling(attempt)), truncated to whole nanoseconds.
  Duration Next(int attempt) const;
};

}  // namespace larkspire::ws
