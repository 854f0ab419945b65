// The connection on its own against the Node peer: handshake results, the closing
// handshake with and without a concurrent reader, and the immediate close.
#include "ws/conn.h"

#include <gtest/gtest.h>

#include <future>

#include "base/text.h"
#include "test_support/skip.h"
#include "ws/peer.h"

namespace larkspire::ws {
namespace {

using testing::json;
using testing::Peer;
using testing::Session;

// Limit for each wait on the peer or on a background read, so a hung connection fails the test
// instead of blocking it.
constexpr auto kWait = std::chrono::seconds(20);

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = Peer::Get(&why);
    // Peer::Get fills why when no peer can be started.
    if (peer_ == nullptr) LARKSPIRE_SKIP_OR_FAIL(why);
  }

  // Dials with a background context and a client built with default options; status, when given,
  // receives the HTTP status of the handshake answer.
  Result<std::unique_ptr<Conn>> Dial(const std::string& url, int* status = nullptr,
                                     netx::Headers headers = {}) {
    DialOptions options;
    options.headers = std::move(headers);
    return Conn::Dial(Context::Background(), *netx::Client::New({}), url, options, status);
  }

  Peer* peer_ = nullptr;
};

TEST_F(ConnTest, DialReportsTheHandshakeStatus) {
  // The session refuses the first two handshakes with 401 and then 500, and the third succeeds
  // with 101.
  Session s(*peer_, {{"handshake", {401, 500}}});
  for (int want : {401, 500}) {
    int status = -1;
    auto conn = Dial(s.URL(), &status);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(status, want);
    EXPECT_EQ(conn.error().message(),
              Str("dial ", s.URL(), ": websocket handshake: unexpected HTTP status ", want, " ",
                  want == 401 ? "Unauthorized" : "Internal Server Error"));
  }
  int status = -1;
  auto conn = Dial(s.URL(), &status);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(status, 101);

  // Nothing reaches the server: no answer to take a status from.
  status = -1;
  auto refused = Dial("ws://127.0.0.1:1/agent/v1", &status);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(status, 0);
}

// Each URL or header below would corrupt the handshake request, so Dial refuses it before
// connecting; the check at the end confirms the session saw no event at all.
TEST_F(ConnTest, RefusesWhatWouldBreakTheRequest) {
  Session s(*peer_, {});
  const struct {
    std::string url;
    netx::Headers headers;
    std::string err;
  } cases[] = {
      {"http://127.0.0.1:1/agent/v1", {}, "unsupported scheme \"http\""},
      {s.URL(),
       {{"Authorization", "Bearer a\r\nX-Evil: 1"}},
       "header \"Authorization\" cannot be sent"},
      {s.URL(), {{"Bad Name", "x"}}, "header \"Bad Name\" cannot be sent"},
      {s.URL() + "?a b", {}, "space or control character in the path"},
  };
  for (const auto& [url, headers, err] : cases) {
    auto conn = Dial(url, nullptr, headers);
    ASSERT_FALSE(conn.ok()) << url;
    EXPECT_EQ(conn.error().message(), Str("dial ", url, ": ", err));
  }
  EXPECT_TRUE(s.All().empty());
}

// In the first block Close runs with no reader and must take the server's close reply itself. In
// the second, Close runs while another thread is blocked in Read, and that read ends with the
// close.
TEST_F(ConnTest, ClosingHandshakeWithAndWithoutAReader) {
  Session s(*peer_, {});
  {
    auto conn = Dial(s.URL());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_FALSE((*conn)->Write(Context::Background(), Opcode::kBinary, "bin"));
    EXPECT_TRUE(s.Next("message", 1).value("binary", false));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    EXPECT_FALSE((*conn)->Close(ctx, 1000, "bye"));
    const json closed = s.Next("close", 1);
    EXPECT_EQ(closed.value("code", 0), 1000);
    EXPECT_EQ(closed.value("reason", ""), "bye");
    // After the closing handshake, writes report the server's close status and reason.
    EXPECT_EQ((*conn)->WriteText(ctx, "late").message(),
              "websocket: closed by the server with status 1000 \"bye\"");
  }
  {
    auto conn = Dial(s.URL());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    // The read is started before the server sends anything, so it is already waiting when the
    // message arrives.
    auto reading = std::async(std::launch::async, [&] { return c.Read(Context::Background()); });
    ASSERT_FALSE(s.Next("open", 2).is_null());
    s.Do({{"op", "send"}, {"data", "first"}});
    auto first = reading.get();
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->data, "first");
    EXPECT_FALSE(first->binary);

    // This second read is pending when Close starts; Close still completes, and the read returns
    // the server's echoed close.
    reading = std::async(std::launch::async, [&] { return c.Read(Context::Background()); });
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    const Error closed = c.Close(ctx, 4000, "done");
    EXPECT_FALSE(closed) << closed.message();
    ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(reading.get().error().message(),
              "websocket: closed by the server with status 4000 \"done\"");
    // The second connection's close carries the code that was sent.
    EXPECT_EQ(s.Next("close", 2).value("code", 0), 4000);
  }
}

TEST_F(ConnTest, ReadEndsWithItsContextAndTheConnectionStaysUsable) {
  Session s(*peer_, {});
  auto conn = Dial(s.URL());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Conn& c = **conn;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reading = std::async(std::launch::async, [&, ctx = ctx] { return c.Read(ctx); });
  cancel();
  ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready);
  // Cancelling the read's context ends only that read, with a Canceled error, and the connection
  // stays open.
  EXPECT_TRUE(reading.get().error().Is(errors::Canceled()));

  s.Do({{"op", "send"}, {"data", "after"}});
  auto [guard, stop] = WithTimeout(Context::Background(), kWait);
  auto msg = c.Read(guard);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(msg->data, "after");
}

TEST_F(ConnTest, PingWaitsForThePongAndCloseNowEndsWaitsAtOnce) {
  Session s(*peer_, {});
  auto conn = Dial(s.URL());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Conn& c = **conn;
  auto reading = std::async(std::launch::async, [&] { return c.Read(Context::Background()); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  // Each Ping returns only once its pong is seen, which depends on the concurrent reader
  // processing incoming frames; the peer records the first ping's data as "1".
  EXPECT_FALSE(c.Ping(ctx));
  EXPECT_FALSE(c.Ping(ctx));
  EXPECT_EQ(s.Next("ping", 1).value("data", ""), "1");

  // Nothing more will come: only CloseNow can end this read.
  c.CloseNow();
  ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reading.get().error().message(), "websocket: use of closed connection");
  // After CloseNow, both the blocked read and any later call fail with the same closed-connection
  // error.
  EXPECT_EQ(c.Ping(ctx).message(), "websocket: use of closed connection");
  EXPECT_FALSE(s.Next("close", 1).is_null()) << "the server sees the connection end";
}

}  // namespace
}  // namespace larkspire::ws
