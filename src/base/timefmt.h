// RFC 3339 timestamps with up to nine fraction digits and no trailing zeros.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace larkspire {

// In UTC with the zone letter Z: "2026-12-16T07:56:02.5Z".
std::string FormatRFC3339UTC(SystemTime t);
// In the local zone with its offset: "2026-12-16T08:56:02.5+01:00" (Z when the offset is 0).
std::string FormatRFC3339Local(SystemTime t);
// Accepts "Z" or a numeric offset and any number of fraction digits up to nine.
Result<SystemTime> ParseRFC3339(std::string_view text);

// An instant together with the UTC offset it was written with, for records that keep a
// time as their author gave it.
struct ZonedTime {
  SystemTime instant{};
  int offset_seconds = 0;

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// As ParseRFC3339, keeping the offset ("Z" is 0).
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);
// In the time's own offset: "2026-12-16T09:56:02.5+02:00" (Z when the offset is 0).
std::string FormatRFC3339(const ZonedTime& t);

}  // namespace larkspire
