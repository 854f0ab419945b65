// What goes to the event log: the records that stand for an event, their text, and the
// connection's outage reported once on each edge.
#include "eventlog/select.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace larkspire::eventlog {
namespace {

using namespace std::chrono_literals;
using log::Level;

std::optional<Event> pick(Selector& s, Level level, std::string_view msg,
                          std::initializer_list<log::Attr> attrs = {}) {
  return s.Pick(level, msg, attrs.begin(), attrs.size());
}

TEST(Selector, PicksRecordsByMessageAndLevel) {
  const struct {
    Level level;
    std::string_view msg;
    std::optional<uint16_t> id;
    Type type;
  } cases[] = {
      {Level::kInfo, "agent starting", kAgentStarted, Type::kInformation},
      {Level::kInfo, "agent stopped", kAgentStopped, Type::kInformation},
      {Level::kError, "agent could not start", kStartFailed, Type::kError},
      {Level::kInfo, "job error", kJobFailed, Type::kError},
      {Level::kInfo, "update installed, restarting", kUpdateInstalled, Type::kInformation},
      {Level::kWarn, "this version failed to start twice, previous binary restored, restarting",
       kUpdateRolledBack, Type::kWarning},
      // The same words at another level are another record.
      {Level::kWarn, "job error", std::nullopt, Type::kError},
      {Level::kDebug, "agent starting", std::nullopt, Type::kError},
      // Everything else stays in agent.log.
      {Level::kInfo, "job done", std::nullopt, Type::kError},
      {Level::kError, "job ledger write failed", std::nullopt, Type::kError},
      {Level::kInfo, "update installed, restart waits for print jobs to finish", std::nullopt,
       Type::kError},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    Selector s(&clock);
    auto event = pick(s, c.level, c.msg);
    ASSERT_EQ(event.has_value(), c.id.has_value()) << c.msg;
    if (!event) continue;
    EXPECT_EQ(event->id, *c.id) << c.msg;
    EXPECT_EQ(event->type, c.type) << c.msg;
    EXPECT_GE(event->id, 1) << "EventCreate.exe has no message for id 0";
    EXPECT_LE(event->id, 1000) << "EventCreate.exe has messages up to id 1000";
  }
}

TEST(Selector, TextIsASentenceAndTheRecordsAttributes) {
  FakeClock clock;
  Selector s(&clock);
  auto event = pick(s, Level::kInfo, "job error",
                    {{"job", "job-7"}, {"message", "printer \"Lab\" is offline"}, {"copies", 2}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->text,
            "A print job failed.\r\n\r\njob: job-7\r\nmessage: printer \"Lab\" is offline\r\n"
            "copies: 2");
  auto bare = pick(s, Level::kInfo, "agent stopped");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text, "Larkspire Agent stopped.");
}

TEST(Selector, LongTextIsCutAtACharacterBoundary) {
  FakeClock clock;
  Selector s(&clock);
  // Three bytes and one UTF-16 unit each: a cut by bytes would split one.
  std::string message;
  for (int i = 0; i < 10000; ++i) message += "\xe2\x82\xac";
  auto event = pick(s, Level::kInfo, "job error", {{"message", message}});
  ASSERT_TRUE(event);
  EXPECT_EQ(UTF16Len(event->text), kMaxTextUnits);
  EXPECT_TRUE(ValidUTF8(event->text));
  EXPECT_TRUE(event->text.ends_with("\xe2\x82\xac..."));
}

class Outage : public ::testing::Test {
 protected:
  // One failed connection attempt after `after`; the event it gives, if any.
  std::optional<Event> failAfter(Duration after) {
    clock_.Advance(after);
    return pick(s_, Level::kWarn, "agent socket closed",
                {{"err", Error::New("dial: connection refused")}, {"retry_in", 60s}});
  }
  std::optional<Event> connectAfter(Duration after) {
    clock_.Advance(after);
    return pick(s_, Level::kInfo, "agent connected", {{"url", "wss://x/agent/v1"}});
  }

  FakeClock clock_;
  Selector s_{&clock_};
};

TEST_F(Outage, ReportedOnceWhenLongAndOnceWhenBack) {
  EXPECT_FALSE(failAfter(0s));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failAfter(70s)) << i;  // 4m40s down
  auto down = failAfter(70s);                                     // 5m50s down
  ASSERT_TRUE(down);
  EXPECT_EQ(down->id, kConnectionDown);
  EXPECT_EQ(down->type, Type::kWarning);
  EXPECT_NE(down->text.find("for 5m50s"), std::string::npos) << down->text;
  EXPECT_NE(down->text.find("err: dial: connection refused"), std::string::npos) << down->text;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(failAfter(60s)) << "no flood, " << i;

  auto back = connectAfter(10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, kConnectionBack);
  EXPECT_EQ(back->type, Type::kInformation);
  EXPECT_NE(back->text.find("again after 16m0s"), std::string::npos) << back->text;
  EXPECT_FALSE(connectAfter(1s));

  // The next outage counts from its own first failure.
  EXPECT_FALSE(failAfter(1h));
  EXPECT_FALSE(failAfter(4min));
  EXPECT_TRUE(failAfter(61s));
}

TEST_F(Outage, ShortOutagesAndPausesAreNotReported) {
  // Connected again within the limit: nothing either way.
  EXPECT_FALSE(failAfter(0s));
  EXPECT_FALSE(failAfter(4min));
  EXPECT_FALSE(connectAfter(30s));
  // A first connection is no recovery.
  EXPECT_FALSE(connectAfter(1h));

  // Failures far apart mean nothing was trying in between (signed out): the count
  // starts over at each.
  EXPECT_FALSE(failAfter(1h));
  EXPECT_FALSE(failAfter(6min));
  EXPECT_FALSE(failAfter(6min));

  // A stop ends the outage: the next run counts afresh.
  EXPECT_FALSE(failAfter(1h));
  EXPECT_FALSE(failAfter(4min));
  EXPECT_TRUE(pick(s_, Level::kInfo, "agent stopped"));
  EXPECT_FALSE(failAfter(2min));
  EXPECT_FALSE(connectAfter(1s));
}

}  // namespace
}  // namespace larkspire::eventlog
