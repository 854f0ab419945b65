/*
 * Text helpers built around one decoder, DecodeRune, which every character walk here uses, so that
 * quoting, UTF-16 counting and cutting, validation and conversion agree on what an invalid byte
 * is: each such byte is stepped over alone. Quote picks its escapes from that decoder's result and
 * Printable; FormatDuration writes its fractions through FormatFraction; the ASCII helpers and Hex
 * work byte by byte without decoding.
 */
#include "base/text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace larkspire {

namespace {

// Decodes one UTF-8 character at s[i]. Returns its length, or 0 if the bytes there are
// not a valid character (then treat one byte as invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  // Precondition: i < s.size(), which every caller's loop keeps. Bytes below 0x80 are ASCII and
  // stand alone.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  // The lead byte's high bits give the length and its low bits the first payload bits; min is the
  // smallest value that length may encode. A stray continuation byte (10xxxxxx) or a lead of 0xF8
  // or above falls to the else and is invalid.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of s is invalid, so its lead byte counts as one bad byte and
  // the walk resumes at the next byte.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

// Encodes by range into 1 to 4 bytes; the values passed in come from DecodeRune or FromUTF16, so
// they are at most U+10FFFF.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Printable as the quoting verb sees it: not a control character, not a line or paragraph
// separator, not a private-use or unassigned block we know of. A narrow approximation of
// the Unicode graphic classes that errs towards escaping.
bool Printable(char32_t cp) {
  // C0 controls and DEL; any code point not caught by a test below counts as printable.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;       // C1 controls
  if (cp == 0xAD) return false;                    // soft hyphen (format)
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp == 0xFEFF) return false;                  // byte order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotations
  if (cp == 0xFFFE || cp == 0xFFFF) return false;  // noncharacters
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Planes 15 and 16 are wholly private use, and DecodeRune never yields anything above U+10FFFF.
  if (cp >= 0xF0000) return false;                 // supplementary private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // The reservation covers the two quotes and an input with nothing to escape; escapes grow the
  // string further.
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    // An invalid byte is written as \xNN and the walk moves on by one byte, so a lone 0xFF becomes
    // \xff.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    i += n;
    // The named escapes come first, so quote, backslash and the common controls never reach the
    // numeric forms.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (Printable(cp)) {
      AppendUTF8(out, cp);
    } else if (cp < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Invalid bytes count one unit each, as ToUTF16 turns each into one U+FFFD; code points above
// U+FFFF need a surrogate pair. For "a" followed by U+1F600 (1 + 4 bytes) the count is 1 + 2 = 3.
size_t UTF16Len(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      ++units, ++i;
      continue;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// Walks characters with their UTF-16 width, an invalid byte counting 1 as in UTF16Len, and stops
// before the first one that would pass the limit, so a surrogate pair is dropped whole: cutting
// "a" plus U+1F600 to 2 units gives "a".
std::string_view CutUTF16(std::string_view s, size_t units) {
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    size_t w = 1;
    if (n == 0) {
      n = 1;
    } else if (cp >= 0x10000) {
      w = 2;
    }
    if (used + w > units) return s.substr(0, i);
    used += w;
    i += n;
  }
  return s;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  // Short enough already: returned whole, even if it ends inside a character. Past this point
  // s[end] exists, since s is longer than max_bytes.
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that crosses the
  // limit, then keep it only if it ends within the limit.
  size_t start = end;
  // Walks back from the first byte past the limit over at most three continuation bytes, to the
  // lead of the character that straddles the cut. For "a" followed by U+00E9 (61 C3 A9) and
  // max_bytes 2, s[2] is A9, so start becomes 1.
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 3) {
    --start;
  }
  char32_t cp;
  size_t n = DecodeRune(s, start, &cp);
  // In that example start 1 plus length 2 passes end 2, giving "a". When s[end] begins a
  // character, start equals end and both branches cut at end; an undecodable byte there is kept as
  // it is.
  if (n != 0 && start + n > end) return s.substr(0, start);
  return s.substr(0, end);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    // Fails at the first byte DecodeRune rejects; an empty string is valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  // Empty or all-space input gives an empty view.
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-space byte inclusive.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

size_t UTF8CharLen(std::string_view s) {
  char32_t cp;
  // Empty input gives 0, the same as an invalid first byte.
  return s.empty() ? 0 : DecodeRune(s, 0, &cp);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change; every byte of a multi-byte UTF-8 character is 0x80 or above and stays as
    // it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a byte count, so unequal lengths differ at once; "Ab" and "aB" are
  // equal, while non-ASCII letters of different case are not.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) dropped.
std::string FormatFraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads with zeros so there is at least one whole digit: v 5 with prec 3 makes "0005", whole "0",
  // frac "005", written "0.005"; v 1500 gives "1.5".
  if (digits.size() <= static_cast<size_t>(prec)) {
    digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  // Zero is written "0s"; a negative duration is formatted by its magnitude and prefixed with a
  // minus.
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 value from overflowing: its magnitude
  // 2^63 fits in a uint64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    // Sub-second: the largest unit that keeps a whole part.
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      // Microseconds with up to three decimals: 1,500 ns has whole part 1 and fraction 500,
      // written 1.5 before the unit.
      out = FormatFraction(u, 3) + "\xC2\xB5s";
    } else {
      // 2,500,000 ns gives "2.5ms".
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    // From one second up, hours and minutes are whole and only the seconds carry a fraction;
    // minutes are shown even when zero once there are hours. 3,723.5 s gives "1h2m3.5s" and 60 s
    // gives "1m0s".
    uint64_t secs = u / 1'000'000'000, frac = u % 1'000'000'000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    std::string sec = FormatFraction(s * 1'000'000'000 + frac, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA5 gives "a5"; empty input gives an empty string.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 maps A to F onto a to f, so 'B' gives 11; only those twelve letters land in a
  // to f.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::u16string ToUTF16(std::string_view utf8) {
  std::u16string out;
  // One unit per byte is enough, since no UTF-8 character yields more UTF-16 units than it has
  // bytes.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0xFFFD;
    const size_t n = DecodeRune(utf8, i, &cp);
    // An invalid byte is skipped alone and becomes U+FFFD, matching UTF16Len's count.
    i += n == 0 ? 1 : n;
    if (n == 0) cp = 0xFFFD;
    // Above U+FFFF the remaining 20 bits are split over a surrogate pair: U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate followed by a low one joins into one code point (D83D DE00 gives U+1F600);
    // a high one without its partner, or a low one alone, becomes U+FFFD.
    const bool high = cp >= 0xD800 && cp < 0xDC00;
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    AppendUTF8(out, cp);
  }
  return out;
}

}  // namespace larkspire
