// The access guard against a real server on loopback with a real HTTP client.
#include <gtest/gtest.h>

#include "local_server.h"
#include "test_support/admin_hint.h"

namespace larkspire::localui {
namespace {

using namespace std::chrono_literals;

// The body for an open link whose code has expired or was already used.
constexpr char kExpired[] =
    "This link has expired or was already used. Run: larkspire-agent open " LARKSPIRE_AS_ADMIN "\n";
// The body for any API request without a valid session.
constexpr char kNoCookie[] = "open the UI with: larkspire-agent open " LARKSPIRE_AS_ADMIN "\n";

// Every answer carries these headers, except a forbidden-host refusal, as the loop below checks.
const std::vector<std::pair<std::string, std::string>> kSecurity = {
    {"Content-Security-Policy",
     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// Unlike APITest::call, this adds no headers of its own, so each case decides Host, Cookie, Origin
// and key.
httplib::Result send(LocalServer& s, const std::string& method, const std::string& target,
                     const httplib::Headers& headers, const std::string& body = "") {
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = headers;
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  return s.client()->send(req);
}

void expectSecured(const httplib::Response& res) {
  for (const auto& [name, value] : kSecurity) {
    EXPECT_EQ(res.get_header_value(name), value) << name << " on a " << res.status;
  }
}

TEST(GuardTest, HostSessionAndOriginRules) {
  LocalServer s;
  const std::string port = std::to_string(s.port());
  // The "ls_ui=..." cookie of this server's session.
  const std::string right = s.cookie();
  const std::string same = "http://127.0.0.1:" + port;
  struct Case {
    std::string name, method, target, host, cookie;
    std::optional<std::string> origin;
    int status;
    std::string body;                     // exact when not empty
    std::optional<std::string> key = {};  // the page key header; the session's when absent
  };
  const std::vector<Case> cases = {
      {"no port", "GET", "/api/status", "127.0.0.1", right, {}, 403, "forbidden host\n"},
      {"other port", "GET", "/api/status", "127.0.0.1:1", right, {}, 403, "forbidden host\n"},
      {"capitals", "GET", "/", "LOCALHOST:" + port, "", {}, 403, "forbidden host\n"},
      {"foreign name", "GET", "/", "evil.example:" + port, "", {}, 403, "forbidden host\n"},
      {"localhost", "GET", "/api/status", "localhost:" + port, right, {}, 200, ""},
      {"page without cookie", "GET", "/", "", "", {}, 200, ""},
      {"no cookie", "GET", "/api/status", "", "", {}, 401, kNoCookie},
      {"jobs without cookie", "GET", "/api/jobs", "", "", {}, 401, kNoCookie},
      {"wrong cookie", "GET", "/api/status", "", "ls_ui=nope", {}, 401, kNoCookie},
      {"earlier run's cookie",
       "GET",
       "/api/status",
       "",
       "ls_ui=0123456789abcdef",
       {},
       401,
       kNoCookie},
      {"right cookie second", "GET", "/api/status", "", "theme=dark; " + right, {}, 200, ""},
      // Another site on this host may set an ls_ui cookie that the browser sends first.
      {"shadowed cookie", "GET", "/api/status", "", "ls_ui=planted; " + right, {}, 200, ""},
      // The cookie alone, as a program on another port could catch it from the browser.
      {"cookie without page key", "POST", "/api/signout", "", right, same, 401, kNoCookie, ""},
      {"wrong page key", "GET", "/api/status", "", right, {}, 401, kNoCookie, "0123"},
      {"page key of another session",
       "GET",
       "/api/status",
       "",
       right,
       {},
       401,
       kNoCookie,
       s.otherKeys().page},
      {"page key without cookie", "GET", "/api/status", "", "", {}, 401, kNoCookie},
      {"GET from anywhere", "GET", "/api/status", "", right, "http://evil.example", 200, ""},
      {"POST same origin", "POST", "/api/signin", "", right, same, 204, ""},
      {"POST localhost origin", "POST", "/api/signin", "", right, "http://localhost:" + port, 204,
       ""},
      {"POST no origin", "POST", "/api/signin", "", right, {}, 403, "bad origin\n"},
      {"POST other port", "POST", "/api/signin", "", right, "http://127.0.0.1:1", 403,
       "bad origin\n"},
      {"POST other scheme", "POST", "/api/signin", "", right, "https://127.0.0.1:" + port, 403,
       "bad origin\n"},
      {"POST null origin", "POST", "/api/signout", "", right, "null", 403, "bad origin\n"},
      {"PATCH other port", "PATCH", "/api/printers/P", "", right, "http://localhost:1", 403,
       "bad origin\n"},
      {"PATCH no origin", "PATCH", "/api/printers/P", "", right, {}, 403, "bad origin\n"},
      {"DELETE no origin", "DELETE", "/api/status", "", right, {}, 403, "bad origin\n"},
      {"PUT no cookie", "PUT", "/api/status", "", "", same, 401, kNoCookie},
      {"OPTIONS null origin", "OPTIONS", "/api/status", "", right, "null", 403, "bad origin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (!c.host.empty()) h.emplace("Host", c.host);
    if (!c.cookie.empty()) h.emplace("Cookie", c.cookie);
    if (c.origin) h.emplace("Origin", *c.origin);
    // An absent key means the session's real page key is sent; an empty one means no key header at
    // all.
    const std::string key = c.key.value_or(s.keys.page);
    if (!key.empty()) h.emplace(kSessionHeader, key);
    // PATCH gets "{}" so a case that reaches the handler has a body that parses.
    auto res = send(s, c.method, c.target, h, c.method == "PATCH" ? "{}" : "");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
      // Every refusal with a body is plain text and carries nosniff.
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // A forbidden-host answer carries no CSP, and every other answer carries all of kSecurity.
    if (c.body == "forbidden host\n") {
      EXPECT_FALSE(res->has_header("Content-Security-Policy"));
    } else {
      expectSecured(*res);
    }
  }
}

// Two separate Cookie lines: one matching cookie among them is enough.
TEST(GuardTest, AnyMatchingCookieAmongSeveralHeadersCounts) {
  LocalServer s;
  auto res = send(s, "GET", "/api/status",
                  {{"Cookie", "ls_ui=stale"},
                   {"Cookie", s.cookie()},
                   {std::string(kSessionHeader), s.keys.page}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(GuardTest, OpenLinkStartsASessionOnce) {
  LocalServer s;
  const std::string code = s.code();

  // Neither HEAD nor an empty code is an open link; neither uses the code up.
  auto head = send(s, "HEAD", "/?t=" + code, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto empty = send(s, "GET", "/?t=", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_NE(empty->body.find("<title>Larkspire Agent</title>"), std::string::npos);

  auto first = send(s, "GET", "/?t=" + code, {});
  ASSERT_TRUE(first);
  // A valid code gives a 302 to "/#s=" plus the page key, along with the cookie. substr(4) drops
  // "/#s=" to get the key.
  EXPECT_EQ(first->status, 302);
  const std::string location = first->get_header_value("Location");
  const std::string set_cookie = first->get_header_value("Set-Cookie");
  ASSERT_TRUE(location.starts_with("/#s=")) << location;
  ASSERT_TRUE(set_cookie.starts_with("ls_ui=")) << set_cookie;
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // Exactly Path=/, HttpOnly and SameSite=Strict, with no expiry, so the browser keeps it only for
  // its session.
  EXPECT_EQ(set_cookie.substr(cookie.size()), "; Path=/; HttpOnly; SameSite=Strict");
  expectSecured(*first);
  // The new session opens the API with both halves.
  auto api = send(s, "GET", "/api/status",
                  {{"Cookie", cookie}, {std::string(kSessionHeader), location.substr(4)}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_NE(s.code(), code) << "the file never shows a used code";

  // Using the same code again gives 403 with the expired message.
  auto again = send(s, "GET", "/?t=" + code, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body, kExpired);
  expectSecured(*again);
}

TEST(GuardTest, OpenLinkRefusesExpiredAndForeignCodes) {
  LocalServer s;
  const std::string old = s.code();
  // Two rotations (30 s each) and one more second: the first code is 61 seconds old.
  ASSERT_TRUE(s.clock.AdvanceToNextWake());
  ASSERT_TRUE(s.clock.AdvanceToNextWake());
  s.clock.Advance(1s);
  // The 61-second-old code, a 48-character code the server never issued, and one too short are all
  // refused the same way.
  const std::vector<std::string> refused = {old, std::string(48, 'a'), "short"};
  for (const auto& code : refused) {
    auto res = send(s, "GET", "/?t=" + code, {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << code;
    EXPECT_EQ(res->body, kExpired);
  }
  // The newest code still works.
  auto res = send(s, "GET", "/?t=" + s.code(), {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
}

TEST(GuardTest, WithoutSessionsNothingOpens) {
  // false starts the server with sessions turned off, so neither a fresh code nor the fixture's
  // auth headers open anything.
  LocalServer s(false);
  auto open = send(s, "GET", "/?t=" + s.code(), {});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 403);
  auto api = send(s, "GET", "/api/status", s.auth());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
}

TEST(GuardTest, StopClosesIdleConnections) {
  auto s = std::make_unique<LocalServer>();
  auto client = s->client();
  client->set_keep_alive(true);
  auto res = client->Get("/");
  ASSERT_TRUE(res);
  // The kept-alive connection would hold a graceful stop for two minutes.
  const auto start = std::chrono::steady_clock::now();
  s->Stop();
  // Stopping has to end well inside the two minutes that the idle connection would otherwise hold
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(s->serveErr());
  // Stop also removes the file that shows the open-link code.
  EXPECT_FALSE(std::filesystem::exists(s->codeFile()));
}

}  // namespace
}  // namespace larkspire::localui
