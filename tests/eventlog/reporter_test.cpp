// The reporter between the log and the event log: events reach the writer off the
// logging thread, a full queue or a failing event log never holds up or stops the
// agent and is logged once, and Close waits for queued events only so long.
#include "eventlog/reporter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace larkspire::eventlog {
namespace {

using namespace std::chrono_literals;

// Records what it is given. Writes fail while `fail` is set; the first write sleeps an
// hour on the clock while `stall` is set, which holds the writing task until a test moves
// the clock.
struct Written {
  std::mutex mu;
  std::vector<Event> events;  // guarded by mu
  Error fail;
  bool stall = false;
  const Clock* clock = nullptr;

  std::vector<Event> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

class FakeWriter : public Writer {
 public:
  explicit FakeWriter(Written* w) : w_(w) {}
  Error Write(const Event& e) override {
    if (std::exchange(w_->stall, false)) w_->clock->Sleep(Context::Background(), 1h);
    if (w_->fail) return w_->fail;
    std::lock_guard lock(w_->mu);
    w_->events.push_back(e);
    return {};
  }

 private:
  Written* w_;
};

class ReporterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Reporter> start(size_t capacity = 64, Error open_fails = {}) {
    written_.clock = &clock_;
    return std::make_shared<Reporter>(
        ReporterOptions{.open = [this, open_fails]() -> Result<std::unique_ptr<Writer>> {
                          if (open_fails) return open_fails;
                          return std::unique_ptr<Writer>(new FakeWriter(&written_));
                        },
                        .clock = &clock_,
                        .capacity = capacity});
  }
  // The agent's log with the reporter as its tap; its threshold keeps info out of the
  // file, not out of the event log.
  log::Logger agentLog(std::shared_ptr<Reporter> r) {
    return log::Logger(std::make_shared<log::MemorySink>(), log::Level::kError, &clock_,
                       std::move(r));
  }
  // Lines the reporter itself logged.
  std::vector<std::string> ownLines() { return own_->Lines(); }

  FakeClock clock_;
  Written written_;
  std::shared_ptr<log::MemorySink> own_ = std::make_shared<log::MemorySink>();
  log::ScopedDefault scoped_{std::make_shared<log::Logger>(own_, log::Level::kInfo)};
};

TEST_F(ReporterTest, PickedRecordsReachTheWriterInOrder) {
  auto r = start();
  const log::Logger log = agentLog(r);
  log.Info("agent starting", {{"version", "1.4.0"}});
  log.Info("job done", {{"job", "j1"}});
  log.Info("job error", {{"job", "j2"}, {"message", "out of paper"}});
  log.Info("agent stopped");
  r->Close();
  const auto events = written_.Get();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, kAgentStarted);
  EXPECT_EQ(events[1].id, kJobFailed);
  EXPECT_EQ(events[2].id, kAgentStopped);
  EXPECT_TRUE(ownLines().empty());

  log.Info("agent starting");  // after Close: ignored, nothing logged
  r->Close();
  EXPECT_EQ(written_.Get().size(), 3u);
  EXPECT_TRUE(ownLines().empty());
}

TEST_F(ReporterTest, FailuresAreLoggedOnceAndNeverStopTheAgent) {
  const struct {
    const char* name;
    Error open_fails;
    Error write_fails;
    const char* logged;
  } cases[] = {
      {"open",
       Error::New("register the event source: Access is denied"),
       {},
       "register the event source: Access is denied"},
      {"write",
       {},
       Error::New("write the event log entry: The parameter is incorrect"),
       "write the event log entry: The parameter is incorrect"},
  };
  for (const auto& c : cases) {
    own_ = std::make_shared<log::MemorySink>();
    log::ScopedDefault scoped(std::make_shared<log::Logger>(own_, log::Level::kInfo));
    written_.fail = c.write_fails;
    auto r = start(64, c.open_fails);
    const log::Logger log = agentLog(r);
    for (int i = 0; i < 5; ++i) log.Info("job error", {{"job", "j"}});
    r->Close();
    const auto lines = ownLines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("event log not written"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

TEST_F(ReporterTest, AFullQueueDropsEventsWithoutWaiting) {
  written_.stall = true;
  auto r = start(/*capacity=*/2);
  const log::Logger log = agentLog(r);
  log.Info("job error", {{"job", "first"}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the writer holds the first event
  for (int i = 0; i < 10; ++i) log.Info("job error", {{"job", "more"}});  // must not block
  const auto lines = ownLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event log queue full"), std::string::npos) << lines[0];

  clock_.Advance(1h);
  r->Close();
  EXPECT_EQ(written_.Get().size(), 3u);  // the held one and the two queued
}

TEST_F(ReporterTest, CloseWaitsOnlySoLongForQueuedEvents) {
  written_.stall = true;
  auto r = start();
  const log::Logger log = agentLog(r);
  for (int i = 0; i < 3; ++i) log.Info("job error", {{"job", std::to_string(i)}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::thread closer([&] { r->Close(5s); });
  ASSERT_TRUE(clock_.WaitForSleepers(2));   // the writer and Close's limit
  ASSERT_TRUE(clock_.AdvanceToNextWake());  // Close stops waiting after 5 s
  ASSERT_TRUE(clock_.AdvanceToNextWake());  // the write under way ends
  closer.join();
  const auto events = written_.Get();
  ASSERT_EQ(events.size(), 1u) << "events left when the wait ended are dropped";
  EXPECT_NE(events[0].text.find("job: 0"), std::string::npos);
}

TEST(Reporter, WithoutAnEventLogRecordsAreIgnored) {
  auto r = std::make_shared<Reporter>(ReporterOptions{});
  log::Logger log(std::make_shared<log::MemorySink>(), log::Level::kInfo, &Clock::Real(), r);
  log.Info("agent starting");
  r->Close();
}

}  // namespace
}  // namespace larkspire::eventlog
