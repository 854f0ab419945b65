/*
 * Writes and reads RFC 3339 timestamps with integer arithmetic on epoch seconds, using the
 * std::chrono civil calendar only to convert between day counts and dates. Format shifts the
 * instant by the offset, splits it into a day and a second of that day, then appends the fraction
 * without trailing zeros and either Z or a signed hh:mm. ParseRFC3339Zoned checks the fixed-width
 * layout field by field, turns date and time into epoch seconds minus the offset, and keeps the
 * offset so that FormatRFC3339 can write it back.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace larkspire {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // 2000-01-01 gives 10957.
  return sys_days(year{static_cast<int>(y)} / month{m} / day{d}).time_since_epoch().count();
}

std::string Format(SystemTime t, int offset_seconds) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder is kept non-negative: -0.5 s gives secs -1 and ns 500,000,000, so times before
  // 1970 still print the right fraction.
  int64_t secs = ns_total / 1'000'000'000;
  int64_t ns = ns_total % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000, --secs;
  // Adding the offset gives wall-clock seconds in that zone, so the fields printed are its local
  // date and time.
  secs += offset_seconds;
  int64_t days = secs / 86400, rem = secs % 86400;
  // Floor division again: secs -1 is day -1 with 86,399 seconds, written 1969-12-31T23:59:59.
  if (rem < 0) rem += 86400, --days;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  std::string out = buf;
  if (ns != 0) {
    // Nine digits, then trailing zeros dropped: 500,000,000 ns is written ".5". The trim stops at
    // a nonzero digit because ns is not zero.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // Written by magnitude in hours and minutes, any leftover seconds of the offset dropped:
    // -19,800 s becomes "-05:30".
    const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60);
    out += buf;
  }
  return out;
}

// Reads the local broken-down time for t, counts it as if it were UTC, and subtracts the real
// epoch seconds; the difference is the zone's offset at that instant, daylight saving included:
// 09:00 local at 08:00 UTC gives 3600.
int LocalOffsetSeconds(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &tt);
#else
  localtime_r(&tt, &local);
#endif
  const int64_t local_secs =
      DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) *
          86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<int>(local_secs - static_cast<int64_t>(tt));
}

// Reads exactly n ASCII digits at pos; returns false, leaving *out untouched, if they run past the
// end or any is not a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339UTC(SystemTime t) { return Format(t, 0); }

std::string FormatRFC3339Local(SystemTime t) { return Format(t, LocalOffsetSeconds(t)); }

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto zoned = ParseRFC3339Zoned(s);
  // The offset is parsed but dropped here; only the instant is returned.
  if (!zoned) return zoned.error();
  return zoned->instant;
}

std::string FormatRFC3339(const ZonedTime& t) { return Format(t.instant, t.offset_seconds); }

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time " + Quote(s) + ": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The fixed 19-character date and time prefix is checked by position. The size check, made once
  // the year has read four digits, keeps the separator reads in bounds and rules out a string with
  // no zone; the T may be lower case.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // The calendar check rejects days such as 02-30, or 02-29 in a common year; hour 24 and a leap
  // second 60 are rejected too.
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // Each fraction digit is weighted from 10^8 down: ".25" gives 250,000,000 ns. Digits past the
    // ninth are read but ignored, so extra precision is cut off, not rounded.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) ns += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    // A point with no digit after it is an error.
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly sign, hh, colon, mm; the pos + 3 test keeps the colon read in
    // bounds.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+05:30" gives 19,800 s; "-05:30" gives -19,800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Any character after the zone makes the whole string invalid.
  if (pos != s.size()) return bad();
  // Subtracting the offset gives UTC: 10:00+02:00 is 08:00 UTC.
  const int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  // The clock counts nanoseconds in 64 bits: years 1678 to 2262.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  // kLimit is one second inside the 64-bit nanosecond range, so adding up to a second of fraction
  // to secs times 10^9 still fits.
  if (secs > kLimit || secs < -kLimit) {
    return Error::New("parsing time " + Quote(s) + ": out of range");
  }
  return ZonedTime{SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(
                                      std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)),
                   offset};
}

}  // namespace larkspire
