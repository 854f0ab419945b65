// The transport's bounds: the request head within its limits, and what a client that
// does not play by the rules gets from a real server (pipelining, bodies that are not
// read, smuggled requests, the connection cap).
#include <gtest/gtest.h>

#include "local_server.h"
#include "localui/http_head.h"
#include "localui/http_serve.h"
#include "raw_client.h"

namespace larkspire::localui {
namespace {

TEST(HeadTest, BoundsAndForms) {
  // 5 + (kMaxRequestLine − 15) + 9 bytes, kMaxRequestLine − 1 before the line end, is accepted as
  // at its bound.
  const std::string line8k = "GET /" + std::string(kMaxRequestLine - 15, 'a') + " HTTP/1.1";
  // Exactly kMaxHeaderLine bytes. The "past it" case adds one byte with no line end and fails with
  // 431 before any newline arrives.
  const std::string field8k = "X: " + std::string(kMaxHeaderLine - 3, 'b');
  std::string many;
  // Exactly kMaxHeaders fields, which is accepted; one more fails.
  for (size_t i = 0; i < kMaxHeaders; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  std::string big;  // lines within their bound, the whole over its own
  // Five 7000-byte fields, each under the line bound, whose total is over the head bound, so the
  // result is 431.
  for (int i = 0; i < 5; ++i) big += field8k.substr(0, 7000) + "\r\n";
  struct Case {
    std::string name, bytes;
    int want;  // 0: complete and well formed; 1: incomplete; else the error status
  };
  // Bare LF line ends and a blank first line are accepted. Folded lines, a blank before the colon,
  // control bytes, a bare CR, absolute targets and extra tokens give 400; HTTP/2.0 gives 505.
  const std::vector<Case> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"bare line ends", "GET / HTTP/1.1\nHost: a\n\n", 0},
      {"blank line first", "\r\nGET / HTTP/1.0\r\n\r\n", 0},
      {"request line at its bound", line8k + "\r\n\r\n", 0},
      {"request line past it", "GET /" + std::string(kMaxRequestLine, 'a'), 414},
      {"header at its bound", "GET / HTTP/1.1\r\n" + field8k + "\r\n\r\n", 0},
      {"header past it", "GET / HTTP/1.1\r\n" + field8k + "b", 431},
      {"no line end yet", "GET / HTTP/1.1\r\nHost: a", 1},
      {"headers at their count", "GET / HTTP/1.1\r\n" + many + "\r\n", 0},
      {"one header more", "GET / HTTP/1.1\r\n" + many + "Y: v\r\n\r\n", 431},
      {"head past its bound", "GET / HTTP/1.1\r\n" + big, 431},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"control in value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", 400},
      {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"extra blank", "GET / x HTTP/1.1\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed in pieces, as a slow client sends it.
    HeadScanner scan;
    // Each Scan gets the whole prefix so far, 1000 bytes longer than the last, and the loop stops
    // once the state is not kMore.
    auto state = HeadScanner::State::kMore;
    for (size_t end = 0; end < c.bytes.size() && state == HeadScanner::State::kMore;) {
      end = std::min(c.bytes.size(), end + 1000);
      state = scan.Scan(std::string_view(c.bytes).substr(0, end));
    }
    if (c.want == 1) {
      EXPECT_EQ(state, HeadScanner::State::kMore);
    } else if (c.want == 414 || c.want == 431) {
      ASSERT_EQ(state, HeadScanner::State::kFail);
      EXPECT_EQ(scan.Status(), c.want);
    } else {
      ASSERT_EQ(state, HeadScanner::State::kDone);
      int status = 0;
      // ParseHead sees only the bytes up to HeadEnd and sets status when it fails.
      auto head = ParseHead(std::string_view(c.bytes).substr(0, scan.HeadEnd()), &status);
      EXPECT_EQ(head ? 0 : status, c.want);
    }
  }
}

TEST(HeadTest, QueryAndPath) {
  // The first t wins: %2B decodes to + and + to a space. A bare "t" gives "", and "tt" does not
  // match "t".
  EXPECT_EQ(QueryValue("a=1&t=x%2By+z&t=2", "t"), "x+y z");
  EXPECT_EQ(QueryValue("t", "t"), "");
  EXPECT_EQ(QueryValue("tt=1", "t"), std::nullopt);
  // With false, + stays as it is, %2F is decoded, and bad or cut-off escapes are left unchanged.
  EXPECT_EQ(PercentDecode("/a%2Fb%zz%4", false), "/a/b%zz%4");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
}

// A raw GET with this server's Host and any extra header lines, ended by the blank line.
std::string get(const LocalServer& s, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" + extra + "\r\n";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  LocalServer s;
  RawClient c(s.port());
  // Three requests in one write; the last one asks for the connection to close.
  ASSERT_TRUE(
      c.Send(get(s, "/") + get(s, "/nope") + get(s, "/style.css", "Connection: close\r\n")));
  const std::string got = c.Read();
  EXPECT_TRUE(c.closed());
  ASSERT_EQ(count(got, "HTTP/1.1 "), 3u) << got;
  // The page's 200 must come first, then the 404, then the stylesheet's 200.
  const size_t page = got.find("HTTP/1.1 200"), missing = got.find("HTTP/1.1 404"),
               style = got.find("HTTP/1.1 200", page + 1);
  EXPECT_LT(page, missing);
  EXPECT_LT(missing, style);
  EXPECT_NE(style, std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

TEST(TransportTest, BodiesAreNeverTakenForRequests) {
  LocalServer s;
  const std::string host = "Host: " + s.host() + "\r\n";
  std::string auth = "Origin: " + s.origin() + "\r\n" + kSessionHeader + ": " + s.keys.page +
                     "\r\nCookie: " + s.cookie() + "\r\n";
  // If this PATCH ever ran, it would show up in the agent's Updates, which the last check looks
  // at.
  const std::string smuggled =
      "PATCH /api/printers/Q HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n\r\n{}";
  {
    // Nobody reads a sign-in's body; it is still skipped as a body.
    RawClient c(s.port());
    // The PATCH lies inside the sign-in's Content-Length body and must be skipped; the GET after
    // it is a real second request.
    ASSERT_TRUE(c.Send("POST /api/signin HTTP/1.1\r\n" + host + auth +
                       "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                       smuggled + "GET /api/status HTTP/1.1\r\n" + host + auth + "\r\n"));
    // Reads until the status body arrives, which shows the GET was answered.
    const std::string got = c.Read("\"signedIn\"");
    EXPECT_EQ(count(got, "HTTP/1.1 "), 2u) << got;
    EXPECT_NE(got.find("HTTP/1.1 204"), std::string::npos);
  }
  {
    // Longer than is kept: answered without waiting for the rest, which is never read as
    // a request, since the connection ends.
    RawClient c(s.port());
    const std::string body(kMaxBodyKept, ' ');
    // Content-Length is one past kMaxBodyKept, and only kMaxBodyKept bytes are sent, so the server
    // answers without waiting and closes.
    ASSERT_TRUE(c.Send("POST /api/signin HTTP/1.1\r\n" + host + auth +
                       "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body));
    const std::string got = c.Read();
    EXPECT_TRUE(c.closed()) << got;
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
  // Chunked gives 501; duplicate or negative Content-Length or a second Host gives 400. Each
  // closes after one answer, so the PATCH bytes that follow are never parsed.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 501"},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", "HTTP/1.1 400"},
      {"Content-Length: -1\r\n", "HTTP/1.1 400"},
      {"Host: y\r\n", "HTTP/1.1 400"},  // a second Host
  };
  for (const auto& [extra, status] : refused) {
    SCOPED_TRACE(extra);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send("POST /api/signin HTTP/1.1\r\n" + host + extra + "\r\n" + smuggled));
    const std::string got = c.Read();
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(got.starts_with(status)) << got;
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got;
  }
  EXPECT_TRUE(s.agent.Updates().empty()) << "a smuggled request ran";
}

TEST(TransportTest, OversizedHeadIsRefusedAndTheConnectionEnds) {
  LocalServer s;
  RawClient c(s.port());
  // No line end ever arrives, and the request line alone is over its bound, so the answer is 414
  // and not 431.
  c.Send("GET /" + std::string(kMaxHeadBytes * 2, 'a'));
  const std::string got = c.Read();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 414")) << got.substr(0, 100);
  EXPECT_TRUE(c.closed());
}

TEST(TransportTest, PastTheCapTheLongestWaitingConnectionMakesRoom) {
  LocalServer s;
  std::vector<std::unique_ptr<RawClient>> idle;
  // Fills the server to its connection cap with idle connections.
  for (size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The server has taken them all once an answer on the last one comes back.
  ASSERT_TRUE(idle.back()->Send(get(s, "/")));
  ASSERT_NE(idle.back()->Read("</html>").find("HTTP/1.1 200"), std::string::npos);

  // One past the cap is still served, and the connection that has waited longest is closed to make
  // room.
  RawClient admin(s.port());
  ASSERT_TRUE(admin.Send(get(s, "/")));
  EXPECT_NE(admin.Read("</html>").find("HTTP/1.1 200"), std::string::npos);
  // The first one went, the second is still served.
  EXPECT_EQ(idle[0]->Read(), "");
  EXPECT_TRUE(idle[0]->closed());
  ASSERT_TRUE(idle[1]->Send(get(s, "/")));
  EXPECT_NE(idle[1]->Read("</html>").find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace larkspire::localui
