/*
 * Table-driven checks of the text helpers: duration formatting, quoting with escapes, UTF-16
 * length, cutting and conversion, UTF-8 cutting and validation, and small case, hex and
 * concatenation utilities. Each case pairs an input with its exact expected string.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesMessageForms) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {1s, "1s"},
      {60s, "1m0s"},      {120s, "2m0s"},
      {1234ms, "1.234s"}, {850ms, "850ms"},
      {1500us, "1.5ms"},  {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},   {3723500ms, "1h2m3.5s"},
      {-2s, "-2s"},       {15min, "15m0s"},
      {24h, "24h0m0s"},
  };
  // Below a minute, the largest unit that keeps a whole part is used with a trimmed fraction, so
  // 1500us gives 1.5ms. From a minute up, the seconds are always written, as in 1m0s.
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(Quote, EscapesLikeTheQuotingVerb) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"ftp", R"("ftp")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {"\x01", R"("\x01")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(UTF16, CountsAndCutsAtCharacterBoundaries) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  EXPECT_EQ(UTF16Len("abc"), 3u);
  EXPECT_EQ(UTF16Len("\xC3\xA9"), 1u);
  EXPECT_EQ(UTF16Len(smile), 2u);
  // The count is in UTF-16 units, so a one-byte character and a four-byte one give 1 plus 2.
  EXPECT_EQ(UTF16Len("a" + smile), 3u);
  EXPECT_EQ(CutUTF16("a" + smile, 2), "a");  // never half a surrogate pair
  EXPECT_EQ(CutUTF16("a" + smile, 3), "a" + smile);
  EXPECT_EQ(CutUTF16("abc", 0), "");
}

TEST(UTF16, ConvertsBothWaysReplacingWhatIsNotText) {
  EXPECT_EQ(ToUTF16("B\xC3\xBCro \xF0\x9F\x96\xA8"), u"B\u00fcro \U0001F5A8");
  EXPECT_EQ(ToUTF16("a\xFF"
                    "b"),
            u"a\uFFFDb");
  EXPECT_EQ(FromUTF16(u"B\u00fcro \U0001F5A8"), "B\xC3\xBCro \xF0\x9F\x96\xA8");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  // Each unpaired surrogate, high or low, becomes the three-byte replacement character.
  EXPECT_EQ(FromUTF16(std::u16string_view(lone, 4)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(UTF8, CutsWithoutSplittingACharacter) {
  const std::string s =
      "ab\xE2\x82\xAC"
      "c";  // "ab€c", € takes 3 bytes
  const struct {
    size_t limit;
    std::string want;
  } cases[] = {{2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xE2\x82\xAC"}, {6, s}, {100, s}};
  // A limit that falls inside the three-byte character drops it whole: limits 3 and 4 give just
  // ab, and 5 keeps it.
  for (const auto& [limit, want] : cases) EXPECT_EQ(CutUTF8(s, limit), want) << limit;
  EXPECT_TRUE(ValidUTF8(s));
  EXPECT_FALSE(ValidUTF8("\xE2\x82"));
}

TEST(Text, CaseHelpers) {
  EXPECT_EQ(ToLower("WaRn+2"), "warn+2");
  EXPECT_TRUE(EqualFold("Local_UI_Port", "local_ui_port"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(Str("a", 1, '-', 2.5), "a1-2.5");
}

}  // namespace
}  // namespace larkspire
