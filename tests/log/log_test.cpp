/*
 * Checks the logger that writes one JSON object per line. It covers how levels are named and how
 * threshold words are parsed, and the order and format of fields in a written line. It also covers
 * replacing invalid UTF-8 and swapping the default logger for a scope.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace larkspire::log {
namespace {

using namespace std::chrono_literals;

// Named levels sit at -4, 0, 4 and 8. Any other value is shown as the nearest named level below it
// plus an offset: 7 is WARN+3 and 12 is ERROR+4. Below DEBUG a negative offset is used, so -6 is
// DEBUG-2.
TEST(Level, NamesCarryOffsetsFromTheLowerNamedLevel) {
  const struct {
    int level;
    const char* want;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"},     {2, "INFO+2"},   {4, "WARN"},    {7, "WARN+3"},
               {8, "ERROR"},  {12, "ERROR+4"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}};
  for (const auto& [level, want] : cases) EXPECT_EQ(LevelName(static_cast<Level>(level)), want);
}

// Case is ignored, and an offset may go either way: ERROR-1 is 8-1=7. Empty or unknown words, or
// an offset with no digits, give 0.
TEST(Level, ThresholdWords) {
  const struct {
    const char* word;
    int want;
  } cases[] = {{"debug", -4}, {"INFO", 0},    {"Warn", 4},    {"error", 8},
               {"warn+2", 6}, {"ERROR-1", 7}, {"", 0},        {"verbose", 0},
               {"warn+", 0},  {"warn+x", 0},  {"info-4", -4}, {"trace", 0}};
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(static_cast<int>(ParseLevel(word)), want) << word;
  }
}

TEST(Logger, WritesOneJSONObjectPerLineWithAttributesInCallOrder) {
  auto sink = std::make_shared<MemorySink>();
  FakeClock clock;
  Logger logger(sink, Level::kInfo, &clock);
  // Debug is below the Info threshold, so only the Warn line reaches the sink.
  logger.Debug("hidden");
  logger.Warn("agent socket closed", {{"err", Error::New("read: EOF")},
                                      {"retry_in", 1500ms},
                                      {"n", 3},
                                      {"ok", true},
                                      {"ratio", 0.5},
                                      {"text", "a\"b\n"}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // time, level and msg always lead, followed by the attributes in the order the call passed them.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "err", "retry_in", "n", "ok",
                                            "ratio", "text"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "agent socket closed");
  EXPECT_EQ(j["err"], "read: EOF");
  // A 1500 ms duration is written as the string "1.5s", not as a number.
  EXPECT_EQ(j["retry_in"], "1.5s");
  EXPECT_EQ(j["n"], 3);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["text"], "a\"b\n");
}

TEST(Logger, InvalidUTF8IsReplacedNotDropped) {
  auto sink = std::make_shared<MemorySink>();
  // The lone invalid byte becomes the three-byte UTF-8 replacement character, and the rest of the
  // message is kept.
  Logger(sink, Level::kInfo).Info("bad \xff byte");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sink->Lines()[0])["msg"], "bad \xEF\xBF\xBD byte");
}

TEST(Logger, DefaultCanBeReplacedForAScope) {
  auto sink = std::make_shared<MemorySink>();
  {
    ScopedDefault scoped(std::make_shared<Logger>(sink, Level::kDebug));
    Debug("seen");
  }
  // After the scope ends the previous default is back, and its Info threshold drops this Debug
  // line.
  Debug("not seen: the restored default is at info");
  EXPECT_EQ(sink->Lines().size(), 1u);
}

}  // namespace
}  // namespace larkspire::log
