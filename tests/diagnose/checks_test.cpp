/*
 * Tests the judgements behind the diagnosis checks and the inspection of the job ledger. Clock
 * skew is graded by its size, and its sign picks the wording. HTTP dates parse only in their full
 * form. libcurl's error text is mapped to advice. store::Inspect is run against real files written
 * by store::Store, which is opened in an inner scope so that it is closed before the inspections
 * that must succeed.
 */
#include "diagnose/checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/inspect.h"
#include "store/store.h"
#include "test_support/temp_dir.h"

namespace larkspire::diagnose {
namespace {

using namespace std::chrono_literals;

// The cases sit on each side of both edges: 59s is ok and 60s warns, 4min still warns and 5min
// fails, and each sign gets the same status.
TEST(Clock, SkewIsJudgedByItsSizeEitherWay) {
  struct Case {
    Duration skew;
    Status want;
  } cases[] = {{0s, Status::kOk},    {59s, Status::kOk},     {-59s, Status::kOk},
               {60s, Status::kWarn}, {-4min, Status::kWarn}, {5min, Status::kFail},
               {-2h, Status::kFail}};
  for (const Case& c : cases) EXPECT_EQ(judgeSkew(c.skew).status, c.want) << c.skew.count();
  // A negative skew is worded as this computer being ahead and a positive one as behind, with the
  // amount printed in hours, minutes and seconds.
  EXPECT_EQ(judgeSkew(-2h).detail, "this computer's clock is 2h0m0s ahead of the service's");
  EXPECT_EQ(judgeSkew(2h).detail, "this computer's clock is 2h0m0s behind the service's");
}

TEST(Clock, HTTPDates) {
  auto t = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
            784111777);
  // Each rejected string drops or breaks one part: it is empty, has no zone, an unknown month, a
  // day February lacks, trailing text or hour 25.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x",
                          "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  }
}

TEST(Connection, ActionFollowsLibcurlsWords) {
  struct Case {
    const char* message;
    const char* action_has;
  } cases[] = {
      {"CONNECT tunnel failed, response 407", "proxy refused its user name"},
      {"Received HTTP code 407 from proxy after CONNECT", "proxy refused its user name"},
      // A port that contains 407 is not the proxy's refusal.
      {"Failed to connect to 127.0.0.1 port 34077 after 0 ms: Couldn't connect to server",
       "firewall or proxy"},
      {"Could not resolve host: service.invalid", "DNS settings"},
      {"SSL certificate problem: unable to get local issuer certificate", "not trusted here"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(connectionAction(c.message).find(c.action_has), std::string::npos) << c.message;
  }
}

TEST(Ledger, InspectionCountsStatesAndNeverCreatesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  EXPECT_FALSE(store::Inspect(path, 0ms));
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto s = store::Store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->SetCredentials({"c-1", "secret-token", "Org"}));
    ASSERT_FALSE((*s)->PutJob({.JobID = "a", .State = "done"}));
    ASSERT_FALSE((*s)->PutJob({.JobID = "b", .State = "done"}));
    ASSERT_FALSE((*s)->PutJob({.JobID = "c", .State = "error"}));
    // While the agent holds it, a look fails at once instead of waiting on it.
    auto held = store::Inspect(path, 0ms);
    // The store is still open in this scope, so an inspection with a zero wait must fail at once
    // rather than block.
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().message().find("database is locked"), std::string::npos);
  }
  auto seen = store::Inspect(path, 0ms);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->integrity, "ok");
  EXPECT_EQ(seen->states, (std::map<std::string, int64_t>{{"done", 2}, {"error", 1}}));
  ASSERT_TRUE(seen->credentials);
  EXPECT_EQ(seen->credentials->ComputerID, "c-1");
  // The agent opens it again after the look, with what it wrote.
  auto again = store::Store::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Jobs(SystemTime{}).size(), 3u);
}

TEST(Ledger, ADamagedFileIsReportedNotRepaired) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    auto s = store::Store::Open(path);
    ASSERT_TRUE(s);
    // Two hundred jobs with 200-byte messages make the file well over 8192 bytes, so the 4096
    // bytes written at half its size land past its first 4096 bytes and inside it.
    for (int i = 0; i < 200; ++i) {
      ASSERT_FALSE((*s)->PutJob({.JobID = "job-" + std::to_string(i),
                                 .State = "done",
                                 .Message = std::string(200, 'x')}));
    }
  }
  const auto size = std::filesystem::file_size(path);
  {
    // Garbage over a page in the middle of the file, past the header.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f << std::string(4096, '\x5a');
  }
  auto seen = store::Inspect(path, 0ms);
  // Either result counts as reported: a refusal to read the file, or an integrity result other
  // than "ok".
  const bool reported = !seen || seen->integrity != "ok";
  EXPECT_TRUE(reported);
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

}  // namespace
}  // namespace larkspire::diagnose
