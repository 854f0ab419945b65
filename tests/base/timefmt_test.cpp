/*
 * Checks RFC 3339 handling. UTC output trims fractional zeros. Parsing round-trips the UTC and
 * local forms and applies offsets. Bad forms and impossible dates are rejected. The zoned form
 * keeps the offset it was parsed with.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

using namespace std::chrono;

TEST(RFC3339, FormatsUTCWithTrimmedFraction) {
  const SystemTime base = SystemTime{} + seconds(1781596562);  // 2026-06-16T07:56:02Z
  const struct {
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {0ns, "2026-06-16T07:56:02Z"},
      {500ms, "2026-06-16T07:56:02.5Z"},
      {123456789ns, "2026-06-16T07:56:02.123456789Z"},
      {1000ns, "2026-06-16T07:56:02.000001Z"},
  };
  // Only significant fraction digits are kept, so 500ms gives .5 and 1000ns gives .000001 rather
  // than nine digits.
  for (const auto& [extra, want] : cases) {
    EXPECT_EQ(FormatRFC3339UTC(base + duration_cast<SystemTime::duration>(extra)), want);
  }
}

TEST(RFC3339, ParsesWhatItFormatsAndOffsets) {
  const SystemTime t =
      SystemTime{} + seconds(1781596562) + duration_cast<SystemTime::duration>(120ms);
  auto back = ParseRFC3339(FormatRFC3339UTC(t));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  auto local = ParseRFC3339(FormatRFC3339Local(t));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, t);
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z"));
  auto offset = ParseRFC3339("2026-06-16T09:56:02.12+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, t);
  // Rejected inputs: a missing time or zone, an empty fraction, trailing text, a month or day out
  // of range, a leap day outside a leap year, and years outside the accepted range.
  for (const char* bad :
       {"", "2026-06-16", "2026-06-16T07:56:02", "2026-13-16T07:56:02Z", "2026-06-16T07:56:02.Z",
        "2026-06-16T07:56:02Zjunk", "2026-02-31T00:00:00Z", "2025-02-29T00:00:00Z",
        "4052-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(RFC3339, ZonedKeepsTheOffsetItWasWrittenWith) {
  for (const char* text :
       {"2026-06-16T09:56:02.12+02:00", "2026-06-16T02:26:02-05:30", "2026-06-16T07:56:02Z"}) {
    auto t = ParseRFC3339Zoned(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
    EXPECT_EQ(t->instant, *ParseRFC3339(text));
  }
  // A zero offset has one spelling.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Zoned("2026-06-16T07:56:02+00:00")), "2026-06-16T07:56:02Z");
}

}  // namespace
}  // namespace larkspire
