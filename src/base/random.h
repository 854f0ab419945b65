// Randomness from the system's secure source, and a replaceable source for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"

namespace larkspire {

// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);

// A secret token: `bytes` random bytes as lower-case hexadecimal (24 bytes give 48 chars).
std::string HexToken(size_t bytes = 24);

// A source of uniformly random 64-bit values. Code that draws random numbers for pacing
// (jitter, rollout) takes one of these so tests can fix the draws.
using RandomSource = std::function<uint64_t()>;
RandomSource SecureRandomSource();

// A version 7 UUID (time-ordered) in its canonical lower-case text form.
std::string NewUUIDv7(const Clock& clock = Clock::Real(),
                      const RandomSource& random = SecureRandomSource());

}  // namespace larkspire
