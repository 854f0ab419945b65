/*
 * Checks Parse, which turns text into a document and replaces bytes that are not valid UTF-8. It
 * also checks Read and Text, which map documents to and from structs by the field tables declared
 * with LARKSPIRE_JSON_RECORD.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace larkspire::jsonrec {
namespace {

// These are the UTF-8 bytes of the Unicode replacement character.
const std::string kFFFD = "\xef\xbf\xbd";

// The string under "s" as the reader sees it, or the parse error.
std::string ReadS(const std::string& text) {
  auto doc = Parse(text);
  if (!doc) return "error: " + doc.error().message();
  return doc->at("s").get<std::string>();
}

TEST(JSONRecordParse, TextThatIsNotUTF8ReadsAsReplacementCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"valid text stays as it is",
       R"({"s":"B\u00fcro B)"
       "\xc3\xbc"
       R"(ro \ud83d\udda8 \" \\"})",
       "B\xc3\xbcro B\xc3\xbcro \xf0\x9f\x96\xa8 \" \\"},
      {"a stray byte",
       "{\"s\":\"a\xff"
       "b\"}",
       "a" + kFFFD + "b"},
      {"a character cut short", "{\"s\":\"a\xe2\x82\"}", "a" + kFFFD + kFFFD},
      {"an overlong form", "{\"s\":\"\xc0\xaf\"}", kFFFD + kFFFD},
      {"a surrogate written as UTF-8", "{\"s\":\"\xed\xa0\x80\"}", kFFFD + kFFFD + kFFFD},
      {"a lone high surrogate escape", R"({"s":"a\ud800"})", "a" + kFFFD},
      {"a high surrogate escape before another escape", R"({"s":"\ud800\u0041"})", kFFFD + "A"},
      {"a lone low surrogate escape", R"({"s":"\udc00z"})", kFFFD + "z"},
      {"an escaped backslash before u is no escape", R"({"s":"\\ud800"})", "\\ud800"},
      {"in a key too", "{\"s\":\"x\",\"k\xff\":1}", "x"},
  };
  // In these cases each byte that does not form a valid character becomes one replacement. An
  // unpaired surrogate escape also becomes one, and the character after it is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadS(c.text), c.want) << c.name;
  }
}

TEST(JSONRecordParse, FailsOnSyntaxAndDepth) {
  auto outside = Parse("{\"s\":1\xff}");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message().rfind("parse error", 0), 0u) << outside.error().message();

  auto overflow = Parse("[1e999]");
  ASSERT_FALSE(overflow);

  // Nesting of 100 levels parses and 101 fails. Braces inside a string do not count toward the
  // depth.
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')));
  auto deep = Parse(std::string(101, '[') + std::string(101, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "exceeded max depth of 100");
  EXPECT_TRUE(Parse("\"" + std::string(300, '{') + "\""));
}

struct Inner {
  int32_t N = 0;
};
struct Sample {
  Inner In;
  std::string Name;
  bool Flag = false;
};
// kOmitEmpty leaves flag out of the written text when it is false.
LARKSPIRE_JSON_RECORD(Inner, field("n", &Inner::N))
LARKSPIRE_JSON_RECORD(Sample, field("in", &Sample::In), field("name", &Sample::Name),
                      field("flag", &Sample::Flag, Rule::kOmitEmpty))

TEST(JSONRecordRead, AMismatchIsReportedAndTheRestStillRead) {
  // Keys match regardless of case, as IN and Name show. The 1.5 under n is not an integer, and
  // flag holds a string.
  auto doc = Parse(R"({"IN":{"n":1.5},"Name":"x","flag":"yes"})");
  ASSERT_TRUE(doc);
  auto got = Read<Sample>(*doc);
  EXPECT_EQ(got.value.Name, "x");
  EXPECT_EQ(got.value.In.N, 0);
  EXPECT_FALSE(got.value.Flag);
  // mismatch holds a single report, for in.n, even though flag does not fit either. The path uses
  // the table's keys, and both mismatched fields keep their defaults.
  ASSERT_TRUE(got.mismatch);
  EXPECT_EQ(got.mismatch->found, "number");
  EXPECT_EQ(got.mismatch->number, "1.5");
  EXPECT_EQ(got.mismatch->want, "integer");
  EXPECT_EQ(got.mismatch->record, "Sample");
  EXPECT_EQ(got.mismatch->Path(), "in.n");

  // A document that is not an object fails at the top, with an empty path and the record name as
  // the wanted type.
  auto whole = Read<Sample>(Value::array());
  ASSERT_TRUE(whole.mismatch);
  EXPECT_TRUE(whole.mismatch->keys.empty());
  EXPECT_EQ(whole.mismatch->want, "Sample");
}

TEST(JSONRecordWrite, TableOrderAndOmission) {
  // Fields are written in table order. The invalid name byte comes out as a replacement, and the
  // false flag is left out.
  EXPECT_EQ(*Text(Sample{{7}, "n\xff", false}), "{\"in\":{\"n\":7},\"name\":\"n\xef\xbf\xbd\"}");
  EXPECT_EQ(*Text(Sample{{}, "", true}), R"({"in":{"n":0},"name":"","flag":true})");
}

}  // namespace
}  // namespace larkspire::jsonrec
