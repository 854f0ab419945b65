// UTF-8 and UTF-16 text for the spooler's calls and buffers, without the Windows
// conversion functions, so that the same rules hold in tests on any platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace larkspire::printer::winspool {

// The text as UTF-16 for a NUL-terminated Windows string: fails for a text holding a NUL
// character; a byte that is not valid UTF-8 becomes U+FFFD.
Result<std::u16string> ToUTF16(std::string_view utf8);

// UTF-16 units as UTF-8: surrogate pairs joined, a lone surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view units);

}  // namespace larkspire::printer::winspool
