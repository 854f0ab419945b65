/*
 * Tests the device sign-in client against a scripted loopback HTTP service. The client starts a
 * device-code request, polls the token endpoint through waits timed by a fake clock, and registers
 * the computer with a bearer token. FakeService records each request and answers each endpoint
 * from its own queue. So a test queues answers first, builds a Client on svc.origin(), and calls
 * one method. It then checks both the parsed result or error text and exactly what was sent. Poll
 * runs on a second thread because its waits end only when the test advances the fake clock.
 */
#include "signin/signin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support/loopback_server.h"

namespace larkspire::signin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A scripted service: each endpoint answers from a queue of (status, body); the last
// answer repeats. Requests are recorded.
class FakeService {
 public:
  FakeService() {
    // Each of the three endpoints gets its own handler; the lambda captures `path` so the handler
    // logs and reads the queue for that endpoint only.
    for (const char* path : {"/auth/device/code", "/auth/device/token", "/agent/v1/register"}) {
      srv_.server().Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        // Handlers may run on the server's threads, so the queue and the log share `mu_` with
        // Answer and Requests.
        std::lock_guard lock(mu_);
        requests_.push_back({path, req.body, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type")});
        auto& q = answers_[path];
        // With several answers queued the front one is used and popped; with exactly one it is
        // used and kept, so it repeats for every later request; with none the reply is 404 with an
        // empty body.
        auto [status, body] =
            q.size() > 1 ? q.front() : (q.empty() ? std::pair{404, std::string()} : q.front());
        if (q.size() > 1) q.pop_front();
        res.status = status;
        res.set_content(body, "application/json");
      });
    }
  }
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path].emplace_back(status, std::move(body));
  }
  struct Seen {
    std::string path, body, authorization, content_type;
  };
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Every Client in these tests is built on this origin, so each test also runs through the
  // handling of the extra slashes.
  std::string origin() const { return srv_.origin() + "//"; }  // trailing slashes are dropped

 private:
  testing::LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers_;
  std::vector<Seen> requests_;
};

// A fresh HTTP client with a 30 s timeout, taken by value by each Client under test.
netx::Client Http() { return *netx::Client::New({.timeout = 30s}); }

TEST(SignIn, StartSendsTheClientIdAndReadsTheCode) {
  FakeService svc;
  // The answer spells one key as "User_Code" and adds an unknown "extra" key; the checks below
  // show keys match regardless of case and unknown keys are ignored.
  svc.Answer("/auth/device/code", 200,
             R"({"device_code":"dc","User_Code":"ABCD-EFGH","verification_uri":"https://x/device",
                 "expires_in":600,"interval":2,"extra":true})");
  Client c(svc.origin(), Http());
  auto code = c.Start(Context::Background());
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->DeviceCode, "dc");
  EXPECT_EQ(code->UserCode, "ABCD-EFGH");
  EXPECT_EQ(code->VerificationURI, "https://x/device");
  EXPECT_EQ(code->ExpiresIn, 600);
  EXPECT_EQ(code->Interval, 2);
  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body must match byte for byte, and no Authorization header goes out before sign-in.
  EXPECT_EQ(seen[0].body, R"({"client_id":"larkspire-agent"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, "");
}

TEST(SignIn, StartFailures) {
  const struct {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {200, R"({"device_code":""})", "device code request failed: HTTP 200"},
      {503, R"({"device_code":"dc"})", "device code request failed: HTTP 503"},
      {200, "not json", "device code request failed: HTTP 200"},
  };
  // A fresh service per case keeps queued answers from carrying over; an empty device code, a
  // non-2xx status and an unparsable body all end in the same "HTTP <status>" message.
  for (const auto& [status, body, want] : cases) {
    FakeService svc;
    svc.Answer("/auth/device/code", status, body);
    auto code = Client(svc.origin(), Http()).Start(Context::Background());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), want);
  }
  // Port 1 on loopback has no listener here, so this checks the transport-error prefix rather than
  // the HTTP one.
  auto down = Client("http://127.0.0.1:1", Http()).Start(Context::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("device code request: ", 0), 0u);
}

// Runs Poll on its own thread and drives the fake clock through the waits.
class PollTest : public ::testing::Test {
 protected:
  Result<std::string> RunPoll(const DeviceCode& code) { return RunPoll(svc_, code); }
  // Poll blocks in the fake clock's sleeps, so it runs on its own thread while this thread keeps
  // advancing the clock to the next wake until `done` is set; `result` is written before `done`,
  // and the join makes it visible here.
  Result<std::string> RunPoll(FakeService& svc, const DeviceCode& code) {
    Client c(svc.origin(), Http(), &clock_);
    std::optional<Result<std::string>> result;
    std::atomic<bool> done = false;
    std::thread t([&] {
      result.emplace(c.Poll(ctx_, code));
      done = true;
    });
    while (!done) clock_.AdvanceToNextWake(std::chrono::milliseconds(20));
    t.join();
    return *result;
  }
  FakeService svc_;
  FakeClock clock_;
  Context ctx_ = Context::Background();
};

// Five answers are queued; the token is the last, so it is reached only on the fifth request.
TEST_F(PollTest, PendingThenSlowDownThenToken) {
  svc_.Answer("/auth/device/token", 400, R"({"error":"authorization_pending"})");
  svc_.Answer("/auth/device/token", 400, R"({"error":"slow_down"})");
  svc_.Answer("/auth/device/token", 400, R"({"error":"slow_down"})");
  // A 503 with an empty body does not end polling; Poll waits and asks again.
  svc_.Answer("/auth/device/token", 503, "");
  svc_.Answer("/auth/device/token", 200, R"({"access_token":"at"})");
  const SteadyTime start = clock_.Monotonic();
  // Interval 0 selects the 5 s default that the timing check below relies on.
  auto token = RunPoll({.DeviceCode = "dc", .Interval = 0});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "at");
  // 5 s, 5 s, then +5 after each slow_down: 10 s, 15 s, 15 s.
  EXPECT_EQ(clock_.Monotonic() - start, 50s);
  auto seen = svc_.Requests();
  // One request follows each wait, the first included, so five waits give five requests.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(
      seen[0].body,
      R"({"client_id":"larkspire-agent","device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

TEST_F(PollTest, Failures) {
  const struct {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {400, R"({"error":"access_denied"})", "sign-in failed: access_denied"},
      {400, R"({})", "sign-in failed: HTTP 400"},
      {200, R"({"access_token":""})", "sign-in failed: HTTP 200"},
  };
  for (const auto& [status, body, want] : cases) {
    FakeService svc;
    svc.Answer("/auth/device/token", status, body);
    Client c(svc.origin(), Http(), &clock_);
    // A helper thread ends Poll's first wait by advancing the clock; each case fails on the first
    // answer, so no later wait needs ending.
    std::thread t([&] { clock_.AdvanceToNextWake(); });
    auto token = c.Poll(ctx_, {.DeviceCode = "dc"});
    t.join();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), want);
  }
}

TEST_F(PollTest, ExpiresAfterTheDeadlineAndDefaultsTo1800Seconds) {
  svc_.Answer("/auth/device/token", 400, R"({"error":"authorization_pending"})");
  const SteadyTime start = clock_.Monotonic();
  // ExpiresIn 0 selects the 1800 s default and Interval 0 the 5 s one.
  auto token = RunPoll({.DeviceCode = "dc", .ExpiresIn = 0, .Interval = 0});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "sign-in failed: device code expired");
  // Requests go out at 5, 10, …, 1800 s; the wait ending at 1805 s is past the deadline, so Poll
  // reports expiry without sending a 361st request.
  EXPECT_EQ(clock_.Monotonic() - start, 1805s);
  EXPECT_EQ(svc_.Requests().size(), 360u);  // one every 5 s until 1800 s
}

TEST_F(PollTest, ServiceNumbersAreBounded) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t interval;
    std::chrono::seconds first_wait;
  } cases[] = {{0, 5s}, {-7, 5s}, {kMin, 5s}, {1, 1s}, {3600, 3600s}, {3601, 3600s}, {kMax, 3600s}};
  for (const auto& [interval, first_wait] : cases) {
    FakeService svc;
    svc.Answer("/auth/device/token", 200, R"({"access_token":"at"})");
    const SteadyTime start = clock_.Monotonic();
    // ExpiresIn at int64 max keeps the deadline out of the way of the first wait.
    auto token = RunPoll(svc, {.DeviceCode = "dc", .ExpiresIn = kMax, .Interval = interval});
    ASSERT_TRUE(token) << interval << ": " << token.error().message();
    EXPECT_EQ(clock_.Monotonic() - start, first_wait) << interval;
  }
}

TEST_F(PollTest, HugeNumbersStillExpireAndSlowDownStopsAtTheCeiling) {
  svc_.Answer("/auth/device/token", 400, R"({"error":"slow_down"})");
  const SteadyTime start = clock_.Monotonic();
  auto token = RunPoll(
      {.DeviceCode = "dc", .ExpiresIn = std::numeric_limits<int64_t>::max(), .Interval = 3599});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "sign-in failed: device code expired");
  // 3599 s, then an hour each time, until a day has passed.
  EXPECT_EQ(clock_.Monotonic() - start, 3599s + 24 * 3600s);
  // Requests go at 3599 s and then every 3600 s, the 24th at 86399 s; the next wait ends past
  // 86400 s, so even a huge ExpiresIn stops after a day.
  EXPECT_EQ(svc_.Requests().size(), 24u);
}

TEST_F(PollTest, CancelEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Client c(svc_.origin(), Http(), &clock_);
  // An init-capture copies `cancel`, since a structured binding cannot be named in a lambda
  // capture before C++20.
  std::thread t([&, c2 = cancel] {
    // Cancelling only once Poll sleeps proves a pending wait is cut short; no request is made
    // because the first request comes after the first wait.
    clock_.WaitForSleepers(1);
    c2();
  });
  auto token = c.Poll(ctx, {.DeviceCode = "dc"});
  t.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(errors::Canceled()));
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST(SignIn, RegisterSendsFactsWithTheBearer) {
  FakeService svc;
  svc.Answer(
      "/agent/v1/register", 201,
      R"({"computerId":"c1","agentToken":"t1","organizationId":"o1","organizationName":"Acme"})");
  Client c(svc.origin(), Http());
  auto reg = c.Register(Context::Background(), "at",
                        {"ABCD", "host", "windows", "10.0.19045", "amd64", std::nullopt, "0.3.3"});
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->ComputerID, "c1");
  EXPECT_EQ(reg->AgentToken, "t1");
  EXPECT_EQ(reg->OrganizationName, "Acme");
  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The access token from Poll travels as a Bearer header.
  EXPECT_EQ(seen[0].authorization, "Bearer at");
  EXPECT_EQ(
      seen[0].body,
      R"({"userCode":"ABCD","hostname":"host","os":"windows","osVersion":"10.0.19045","arch":"amd64","hardwareId":null,"agentVersion":"0.3.3"})");
}

TEST(SignIn, RegisterFailures) {
  const struct {
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {200, R"({"computerId":"c1","agentToken":"t1"})", "register failed: HTTP 200"},
      {201, R"({"computerId":"c1"})",
       "register failed: response is missing computerId or agentToken"},
      {403, R"({"error":{"code":"code_used","message":"this code was already used"}})",
       "code_used: this code was already used"},
      {500, "", "register failed: HTTP 500"},
      // A body over 1 MiB is cut before decoding, which then fails quietly.
      {201, R"({"computerId":"c1","agentToken":"t1","pad":")" + std::string(1 << 20, 'x') + "\"}",
       "register failed: response is missing computerId or agentToken"},
  };
  for (const auto& [status, body, want] : cases) {
    FakeService svc;
    svc.Answer("/agent/v1/register", status, body);
    // Empty facts suffice because every case fails on the response.
    auto reg = Client(svc.origin(), Http()).Register(Context::Background(), "at", {});
    ASSERT_FALSE(reg) << want;
    EXPECT_EQ(reg.error().message(), want);
  }
}

}  // namespace
}  // namespace larkspire::signin
