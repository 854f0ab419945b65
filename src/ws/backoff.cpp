#include "ws/backoff.h"

namespace larkspire::ws {

Duration Backoff::Ceiling(int attempt) const {
  if (attempt >= 30) return Max;
  Duration d = Base;
  for (int i = 0; i < attempt; ++i) {
    if (d > Max || d.count() > Duration::max().count() / 2) return Max;
    d *= 2;
  }
  return d.count() > 0 && d <= Max ? d : Max;
}

Duration Backoff::Next(int attempt) const {
  static const RandomSource shared = SecureRandomSource();
  const uint64_t draw = Rand ? Rand() : shared();
  // The top 53 bits make a double in [0, 1) with every value equally likely.
  const double r = static_cast<double>(draw >> 11) * 0x1p-53;
  const Duration ceiling = Ceiling(attempt);
  const double d = r * static_cast<double>(ceiling.count());
  // Doubles near the top of the range can round up to the ceiling itself.
  if (d >= static_cast<double>(ceiling.count()))
    return ceiling > Duration(0) ? ceiling - Duration(1) : ceiling;
  return Duration(static_cast<Duration::rep>(d));
}

}  // namespace larkspire::ws
