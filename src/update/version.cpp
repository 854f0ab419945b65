/*
 * Parses versions into text parts and orders them without converting numbers to integers. parse
 * splits the core at the first dash into exactly three dot-separated numbers and splits the rest
 * into pre-release identifiers. It rejects empty parts, leading zeros, and characters other than
 * letters, digits and dash. compare walks major, minor and patch, then the identifiers, and
 * versionOrder puts any parsed version after an unparsable one.
 */
#include "update/version.h"

#include <optional>
#include <vector>

namespace larkspire::update {

namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;  // empty: a release
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return !s.empty();
}

// A number without leading zeros ("0" itself is fine).
bool plainNumber(std::string_view s) { return allDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool identifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Splits at `sep`; empty parts are kept so that the caller refuses them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    // When at is npos, substr takes the rest of the text, so "1..2" yields "1", "" and "2".
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<Parsed> parse(std::string_view v) {
  Parsed p;
  // Only the first dash splits, so "1.2.3-rc-1" has the single identifier "rc-1".
  const size_t dash = v.find('-');
  const std::string_view core = v.substr(0, dash);
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  // Build metadata fails here: in "1.2.3+build5" the patch part "3+build5" is not all digits.
  for (std::string_view n : numbers) {
    if (!plainNumber(n)) return std::nullopt;
  }
  p.major = numbers[0];
  p.minor = numbers[1];
  p.patch = numbers[2];
  if (dash == std::string_view::npos) return p;
  p.pre = split(v.substr(dash + 1), '.');
  for (std::string_view id : p.pre) {
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!identifierChar(c)) return std::nullopt;
    }
    // A digit-only identifier such as "01" is refused, while "0a" passes as alphanumeric.
    if (allDigits(id) && !plainNumber(id)) return std::nullopt;
  }
  return p;
}

int sign(int n) { return (n > 0) - (n < 0); }

// Both without leading zeros: the longer is larger, else the text decides.
int compareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros a longer number is larger, so "10" against "9" is decided by length, not
  // text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) return compareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers order first
  return sign(a.compare(b));
}

int compare(const Parsed& a, const Parsed& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (int c = compareNumbers(x, y)) return c;
  }
  // A pre-release orders before its release.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compareIdentifiers(a.pre[i], b.pre[i])) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // When all shared identifiers are equal, "1.0.0-rc" orders before "1.0.0-rc.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;  // more identifiers order after
}

}  // namespace

bool validVersion(std::string_view version) { return parse(version).has_value(); }

int versionOrder(std::string_view a, std::string_view b) {
  const auto pa = parse(a), pb = parse(b);
  if (pa && pb) return compare(*pa, *pb);
  if (pa) return 1;
  if (pb) return -1;
  return 0;
}

}  // namespace larkspire::update
