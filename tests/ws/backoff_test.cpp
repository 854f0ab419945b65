/*
 * Tests the retry back-off: Ceiling doubles the base once per attempt and stops at the maximum,
 * even when doubling would overflow the duration type. Next maps a 64-bit draw onto the range from
 * zero up to, but not including, the ceiling.
 */
#include "ws/backoff.h"

#include <gtest/gtest.h>

#include <climits>

namespace larkspire::ws {
namespace {

using std::chrono::seconds;

TEST(Backoff, CeilingDoublesUpToTheMaximum) {
  const Backoff b{seconds(1), seconds(60), {}};
  const struct {
    int attempt;
    Duration want;
  } cases[] = {
      {0, seconds(1)},   {1, seconds(2)},   {2, seconds(4)},     {3, seconds(8)},
      {4, seconds(16)},  {5, seconds(32)},  {6, seconds(60)},    {7, seconds(60)},
      {29, seconds(60)}, {30, seconds(60)}, {1000, seconds(60)}, {INT_MAX, seconds(60)},
  };
  for (const auto& [attempt, want] : cases) EXPECT_EQ(b.Ceiling(attempt), want) << attempt;

  // Doubling past the range of a duration gives the maximum, not a wrapped value.
  const Backoff huge{Duration::max() / 2 + Duration(1), Duration::max(), {}};
  // The base is just over half the maximum, so the first doubling already passes Duration::max().
  EXPECT_EQ(huge.Ceiling(1), Duration::max());
  EXPECT_EQ(huge.Ceiling(29), Duration::max());
}

TEST(Backoff, NextIsFullJitterUnderTheCeiling) {
  const auto with = [](uint64_t draw) {
    return Backoff{seconds(1), seconds(60), [draw] { return draw; }};
  };
  EXPECT_EQ(with(0).Next(3), Duration(0));
  // Attempt 3 has a ceiling of 8s, and a draw of 2^63 is half the 64-bit range, so the delay is
  // 4s.
  EXPECT_EQ(with(uint64_t{1} << 63).Next(3), seconds(4));
  // Attempt 6 is capped at 60s, and the largest draw lands within a microsecond below that cap.
  const Duration top = with(UINT64_MAX).Next(6);
  EXPECT_LT(top, seconds(60));
  EXPECT_GT(top, seconds(60) - std::chrono::microseconds(1));

  // With no draw function given, 100 delays for attempt 2 all stay within [0s, 4s).
  const Backoff shared{seconds(1), seconds(60), {}};
  for (int i = 0; i < 100; ++i) {
    const Duration d = shared.Next(2);
    EXPECT_GE(d, Duration(0));
    EXPECT_LT(d, seconds(4));
  }
}

}  // namespace
}  // namespace larkspire::ws
