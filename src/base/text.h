// Text helpers shared by every module: message formatting, quoting, UTF-8/UTF-16 limits
// and durations written the way the agent's messages show them.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"

namespace larkspire {

// Concatenates the arguments' stream forms: Str("job ", id, " failed after ", n, " tries").
template <class... Args>
std::string Str(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

// The text in double quotes with backslash escapes, as the %q verb prints it: \" \\ \n \t
// and friends, \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable characters; printable characters stay as they are.
std::string Quote(std::string_view s);

// Number of UTF-16 code units the UTF-8 text takes (a character above U+FFFF counts 2;
// each invalid byte counts 1, as it would become U+FFFD).
size_t UTF16Len(std::string_view s);

// The longest prefix of s that takes at most `units` UTF-16 code units, never splitting a
// character.
std::string_view CutUTF16(std::string_view s, size_t units);

// The longest prefix of s of at most max_bytes bytes that does not end inside a UTF-8
// character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// True if s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// Bytes of the UTF-8 character s starts with, or 0 when its first byte does not start a
// well-formed one (that byte alone counts as one invalid character, read as U+FFFD).
size_t UTF8CharLen(std::string_view s);

// UTF-8 as UTF-16; each byte that is not valid UTF-8 becomes U+FFFD.
std::u16string ToUTF16(std::string_view utf8);
// UTF-16 as UTF-8: surrogate pairs joined, a lone surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view utf16);

// ASCII lower-casing (keys, schemes, level words).
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// A duration as "1s", "1m0s", "2h3m4.5s", "1.234s", "850ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::string_view bytes);

// The value of one hexadecimal digit of either case; -1 for any other character.
int HexDigit(char c);

}  // namespace larkspire
