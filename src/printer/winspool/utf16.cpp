/*
 * Converts text between UTF-8 and UTF-16. ToUTF16 decodes each code point with decodeUTF8 and
 * splits those above U+FFFF into surrogate pairs, failing only on a NUL. FromUTF16 joins valid
 * surrogate pairs and encodes through appendUTF8. Malformed input in either direction becomes
 * U+FFFD rather than an error.
 */
#include "printer/winspool/utf16.h"

#include <cstdint>

#include "base/text.h"

namespace larkspire::printer::winspool {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point at s[i] and its length in bytes; an invalid sequence is U+FFFD of one byte.
std::pair<char32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // Bytes 0x80 to 0xC1 get length 0. Any sequence that is unknown, cut off or rejected by
  // ValidUTF8 becomes one U+FFFD, so decoding resumes at the next byte.
  size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size() || !ValidUTF8(s.substr(i, len))) return {kReplacement, 1};
  // The mask keeps the lead byte's payload bits, 0x1F for two bytes: C3 A9 gives 0x03, then (0x03
  // << 6) | 0x29 = U+00E9.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; k++) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

}  // namespace

Result<std::u16string> ToUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto [c, len] = decodeUTF8(utf8, i);
    if (c == 0) return Error::New(Str("text ", Quote(utf8), " holds a NUL character"));
    if (c >= 0x10000) {
      // For example, U+1F600 leaves 0xF600, giving D83D and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

std::string FromUTF16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); i++) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace larkspire::printer::winspool
