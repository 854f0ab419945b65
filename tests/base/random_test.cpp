/*
 * Checks that random hex tokens have a fixed form and differ between calls, and that UUIDv7
 * strings carry the time, version and variant from an injected clock and random source.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <regex>

namespace larkspire {
namespace {

TEST(Random, HexTokenIs48LowerHexAndDiffers) {
  const std::string a = HexToken(), b = HexToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(a, b);
}

TEST(UUIDv7, CarriesTimeVersionAndVariant) {
  FakeClock clock(SystemTime{} + std::chrono::milliseconds(0x0123456789AB));
  // With every random bit set, the only digits that are not f are the time digits, the version 7
  // and the variant digit b.
  const std::string id = NewUUIDv7(clock, [] { return ~uint64_t{0}; });
  EXPECT_EQ(id, "01234567-89ab-7fff-bfff-ffffffffffff");
  const std::string real = NewUUIDv7();
  EXPECT_TRUE(std::regex_match(
      real, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

}  // namespace
}  // namespace larkspire
