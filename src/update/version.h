// Release versions: major.minor.patch with an optional pre-release part and no build
// metadata, ordered by Semantic Versioning 2.0.0 precedence. Numbers of any length are
// compared exactly, never through a machine integer.
#pragma once

#include <string_view>

namespace larkspire::update {

// True for "1.2.3" and "1.2.3-rc.1"; false for "1.2", "v1.2.3", "1.2.3+build5",
// "01.2.3" and "1.2.3-rc.01" (a numeric pre-release identifier with a leading zero).
bool validVersion(std::string_view version);

// -1, 0 or +1 as a orders before, with or after b. A valid version orders after an
// invalid one; two invalid ones are equal.
int versionOrder(std::string_view a, std::string_view b);

}  // namespace larkspire::update
