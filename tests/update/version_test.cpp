/*
 * Tests the version rules the updater relies on. validVersion accepts only MAJOR.MINOR.PATCH with
 * an optional pre-release, and no build metadata, prefix or spaces. versionOrder returns -1, 0 or
 * 1 by semantic-versioning precedence, placing invalid versions below valid ones.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspire::update {
namespace {

TEST(Version, Syntax) {
  for (const char* valid : {"0.0.0", "1.2.3", "10.20.30", "1.2.3-rc.1", "1.2.3-0", "1.2.3-rc-1",
                            "1.2.3-a.b-c.0", "1.0.0-x.7.z.92", "99999999999999999999.0.0"}) {
    EXPECT_TRUE(validVersion(valid)) << valid;
  }
  // Rejected here: leading zeros in any numeric part or numeric pre-release identifier, empty
  // identifiers, build metadata, a fourth part, and characters such as '_' or a space.
  for (const char* invalid : {"",
                              "dev",
                              "1",
                              "1.2",
                              "v1.2.3",
                              "1.2.3+build5",
                              "1.2.3-rc.1+b",
                              "01.2.3",
                              "1.02.3",
                              "1.2.03",
                              "1.2.3-rc.01",
                              "1.2.3-00",
                              "1.2.3-",
                              "1.2.3-rc..1",
                              "1.2.3-rc.",
                              "1.2.3.4",
                              "1.2.3-rc_1",
                              " 1.2.3",
                              "1.2.3 ",
                              "1.-2.3",
                              "1.2.x"}) {
    EXPECT_FALSE(validVersion(invalid)) << invalid;
  }
}

// The list walks the precedence rules. Numeric identifiers compare as numbers (2 < 10), numeric
// ones sort below alphanumeric ones, and a longer identifier list beats its own prefix. Any
// pre-release precedes its release, and 1.9.0 precedes 1.10.0.
TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each orders strictly before the next.
  const std::vector<const char*> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "1.9.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
      "99999999999999999999.0.0",
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_EQ(versionOrder(ascending[i], ascending[i]), 0) << ascending[i];
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_EQ(versionOrder(ascending[i], ascending[j]), -1)
          << ascending[i] << " " << ascending[j];
      EXPECT_EQ(versionOrder(ascending[j], ascending[i]), 1) << ascending[j] << " " << ascending[i];
    }
  }
  // Only valid versions order; an invalid one is below every valid one.
  EXPECT_EQ(versionOrder("0.0.1", "dev"), 1);
  EXPECT_EQ(versionOrder("", "0.0.0"), -1);
  // Two invalid versions compare equal. "1.2.3-rc.01" is invalid for its leading zero, so it
  // orders below "1.2.3-rc.1".
  EXPECT_EQ(versionOrder("dev", "v2.0.0"), 0);
  EXPECT_EQ(versionOrder("1.2.3-rc.01", "1.2.3-rc.1"), -1);
}

}  // namespace
}  // namespace larkspire::update
