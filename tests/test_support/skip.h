// Tests that need a peer or a tool (Node, tinyproxy, microsocks, openssl, CUPS, Wine, ...)
// skip when it is missing on a developer's machine. In CI (LARKSPIRE_CI=1, set by .ci/run)
// the same test fails instead, so that a broken set-up cannot pass as green. Header-only:
// the Windows test programs use it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace larkspire::testing {

// True when LARKSPIRE_CI=1: every peer and tool must be there.
inline bool InCI() {
  const char* ci = std::getenv("LARKSPIRE_CI");
  return ci != nullptr && std::string_view(ci) == "1";
}

}  // namespace larkspire::testing

// Ends the current test (or SetUp) because a peer or tool is missing: a skip, or a fatal
// failure in CI. The arguments are streamed into the message:
//   LARKSPIRE_SKIP_OR_FAIL("tinyproxy not installed");
//   LARKSPIRE_SKIP_OR_FAIL(pdf << " (cups-filters) not installed");
// Use it only for missing peers; a test that cannot apply here (e.g. a facility Wine
// lacks) stays a plain GTEST_SKIP.
#define LARKSPIRE_SKIP_OR_FAIL(...)                                \
  do {                                                             \
    if (::larkspire::testing::InCI()) {                            \
      FAIL() << "missing in CI (LARKSPIRE_CI=1): " << __VA_ARGS__; \
    } else {                                                       \
      GTEST_SKIP() << __VA_ARGS__;                                 \
    }                                                              \
  } while (false)
