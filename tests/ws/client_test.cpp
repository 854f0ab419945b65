// The socket client against a real WebSocket server (Node's ws package), directly, through
// real proxies and over TLS. Time is a FakeClock: back-off, heartbeat and time limits move
// only when a test advances it.
#include "ws/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "base/text.h"
#include "log/log.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"
#include "ws/peer.h"

namespace larkspire::ws {
namespace {

using ::testing::HasSubstr;
using testing::json;
using testing::Peer;
using testing::PeerInfo;
using testing::Session;
using ::testing::StartsWith;

constexpr auto kGuard = std::chrono::seconds(20);
// A frame far larger than the socket buffers on both sides.
constexpr size_t kBigSize = 24 << 20;

// Records incoming frames.
class Recorder : public Handler {
 public:
  std::string Token() override { return "tok-1"; }
  Result<std::string> Hello() override {
    protocol::Hello hello;
    hello.Protocol = protocol::kProtocolVersion;
    hello.AgentVersion = "0.0.0-test";
    return protocol::Encode(protocol::kTypeHello, hello);
  }
  void Handle(const Context&, const protocol::Frame& frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
    cv_.notify_all();
  }
  // The type words of the first n frames, once n arrived (fewer after the guard).
  std::vector<std::string> Types(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kGuard, [&] { return frames_.size() >= n; });
    std::vector<std::string> out;
    for (const auto& f : frames_) out.push_back(f.T);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Frame> frames_;  // guarded by mu_
};

// The default logger for one test, with waits for records.
class Logs : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    records_.push_back(json::parse(line));
    cv_.notify_all();
  }
  // Records with this message, once at least n exist (fewer after the guard).
  std::vector<json> Wait(std::string_view msg, size_t n = 0) {
    std::unique_lock lock(mu_);
    std::vector<json> out;
    cv_.wait_for(lock, kGuard, [&] {
      out.clear();
      for (const auto& r : records_) {
        if (r.value("msg", "") == msg) out.push_back(r);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> records_;  // guarded by mu_
};

json FrameOf(const json& message_event) {
  return json::parse(message_event.at("data").get<std::string>());
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = Peer::Get(&why);
    if (peer_ == nullptr) LARKSPIRE_SKIP_OR_FAIL(why);
  }
  void TearDown() override { EXPECT_EQ(Stop().message(), "context canceled"); }

  // The client lives as long as the fixture, so Run always ends before it goes. It runs
  // on the fake clock and retries at once unless `adjust` says otherwise.
  Client* MakeClient(const std::string& url, netx::ClientOptions net = {},
                     const std::function<void(ClientOptions&)>& adjust = {}) {
    auto http = netx::Client::New(std::move(net));
    EXPECT_TRUE(http.ok());
    ClientOptions options{.url = url, .http = *http, .clock = &clock_};
    options.backoff.Rand = [] { return uint64_t{0}; };
    if (adjust) adjust(options);
    client_ = std::make_unique<Client>(std::move(options));
    return client_.get();
  }
  void Start(Client& c) {
    done_ = std::async(std::launch::async, [this, &c] { return c.Run(ctx_, handler_); });
  }
  // Cancels Run and returns what it returned.
  Error Stop() {
    cancel_();
    if (!done_.valid()) return errors::Canceled();
    if (done_.wait_for(kGuard) != std::future_status::ready) return Error::New("Run did not end");
    return done_.get();
  }
  // Waits for Run to end on its own.
  Error Ended() {
    if (done_.wait_for(kGuard) != std::future_status::ready) return Error::New("Run did not end");
    Error err = done_.get();
    done_ = {};
    return err;
  }

  // Connects a client (client_) to s and leaves its writer inside the write of a frame far
  // larger than the socket buffers, which cannot finish while the peer does not read:
  // after hello the peer stops reading, the frame is queued, and this returns once the
  // writer has taken it.
  void StallWriter(Session& s) {
    Client& c = *MakeClient(s.URL());
    Start(c);
    ASSERT_FALSE(s.Next("open", 1).is_null());
    ASSERT_EQ(FrameOf(s.Next("message", 1))["t"], "hello");
    s.Do({{"op", "pause"}});
    // Encoded by hand: the encoder's pass over megabytes is slow under the sanitizers.
    ASSERT_FALSE(
        c.SendFrame(std::string(protocol::kTypeJobAck),
                    Str(R"({"t":"job.ack","d":{"jobId":")", std::string(kBigSize, 'x'), R"("}})")));
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (c.Queued() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(c.Queued(), 0u) << "the writer never took the frame";
  }

  // The writer logged the big frame as kept, and connection n opened with hello and then
  // wrote that frame, unless it was drained.
  void ExpectKeptFrame(Session& s, int n, bool drained) {
    const auto kept = logs_->Wait("agent frame not written, kept for next connection", 1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["type"], "job.ack");
    EXPECT_FALSE(kept[0].value("err", "").empty());
    ASSERT_FALSE(s.Next("open", n).is_null());
    EXPECT_EQ(FrameOf(s.Next("message", n))["t"], "hello");
    if (drained) return;
    const json first = s.Next("message", n);
    EXPECT_GT(first.value("size", size_t{0}), kBigSize);
    EXPECT_THAT(first.value("data", ""), StartsWith(R"({"t":"job.ack")"));
  }

  // A frame taken by the writer whose write fails is written first on the next
  // connection, unless Drain came in between.
  void FailedWrite(bool drain) {
    Session s(*peer_, {});
    // The writer is inside the big frame's write when the connection breaks.
    ASSERT_NO_FATAL_FAILURE(StallWriter(s));
    ASSERT_FALSE(client_->Send(protocol::kTypeJobAck, protocol::JobAck{"after"}));
    if (drain) {
      client_->Drain();
      ASSERT_FALSE(client_->Send(protocol::kTypeJobAck, protocol::JobAck{"after-drain"}));
    }
    s.Do({{"op", "terminate"}});

    ASSERT_NO_FATAL_FAILURE(ExpectKeptFrame(s, 2, drain));
    // Then the frames queued behind it; a drain dropped the kept one and those before it.
    EXPECT_EQ(FrameOf(s.Next("message", 2))["d"]["jobId"], drain ? "after-drain" : "after");
  }

  // A writer stuck in a frame to a peer that stopped reading holds up neither the
  // heartbeat nor the answer to the server's ping: when either misses its 10-second
  // limit, the connection is declared dead and closed, which frees the writer, whose
  // frame goes first on the next connection.
  void StuckWriter(bool server_ping, const std::string& err) {
    Session s(*peer_, {});
    ASSERT_NO_FATAL_FAILURE(StallWriter(s));

    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the heartbeat's interval
    if (server_ping) {
      s.Do({{"op", "ping"}, {"data", "are-you-there"}});
      // The answer's limit, which ends before the heartbeat is due.
      ASSERT_TRUE(clock_.WaitForSleepers(2)) << "the ping was not answered";
    } else {
      ASSERT_TRUE(clock_.AdvanceToNextWake());  // the heartbeat is due
      ASSERT_TRUE(clock_.WaitForSleepers(1));   // its limit
    }
    ASSERT_TRUE(clock_.AdvanceToNextWake());  // the limit passes
    const auto closed = logs_->Wait("agent socket closed", 1);
    ASSERT_EQ(closed.size(), 1u) << "the connection outlived the limit";
    EXPECT_EQ(closed[0]["err"], err);
    ASSERT_NO_FATAL_FAILURE(ExpectKeptFrame(s, 2, /*drained=*/false));
  }

  Peer* peer_ = nullptr;
  std::unique_ptr<Client> client_;
  FakeClock clock_;
  Recorder handler_;
  std::shared_ptr<Logs> logs_ = std::make_shared<Logs>();
  log::ScopedDefault scoped_{std::make_shared<log::Logger>(logs_, log::Level::kDebug)};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::future<Error> done_;

  ClientTest() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
};

TEST_F(ClientTest, QueuesWhileDownThenWritesHelloFirstAndTheRestInOrder) {
  Session s(*peer_, {});
  auto c = MakeClient(s.URL());
  for (int i = 0; i < 256; ++i) {
    ASSERT_FALSE(c->Send(protocol::kTypeJobAck, protocol::JobAck{Str("job-", i)})) << i;
  }
  Error full = c->Send(protocol::kTypeJobAck, protocol::JobAck{"job-256"});
  EXPECT_EQ(full.message(), "send buffer full");
  EXPECT_TRUE(full.Is(ErrQueueFull()));
  EXPECT_FALSE(c->Connected());

  Start(*c);
  const json hs = s.Next("handshake");
  EXPECT_EQ(hs.value("auth", ""), "Bearer tok-1");
  EXPECT_EQ(hs.value("path", ""), Str("/", s.id(), "/agent/v1"));
  EXPECT_EQ(hs.value("protocol", "x"), "");
  EXPECT_EQ(hs.value("extensions", "x"), "");

  const json hello = FrameOf(s.Next("message"));
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["d"]["agentVersion"], "0.0.0-test");
  for (int i = 0; i < 256; ++i) {
    const json ev = s.Next("message");
    ASSERT_FALSE(ev.is_null()) << i;
    const json f = FrameOf(ev);
    EXPECT_EQ(f["t"], "job.ack");
    EXPECT_EQ(f["d"]["jobId"], Str("job-", i));
  }
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(Stop().message(), "context canceled");
  EXPECT_FALSE(c->Connected());
}

TEST_F(ClientTest, FailedWriteIsFirstOnTheNextConnection) { FailedWrite(/*drain=*/false); }

TEST_F(ClientTest, DrainDropsTheKeptFrame) { FailedWrite(/*drain=*/true); }

TEST_F(ClientTest, StuckWriterDoesNotHoldUpTheHeartbeat) {
  StuckWriter(/*server_ping=*/false, "heartbeat: no pong within 10s");
}

TEST_F(ClientTest, StuckWriterDoesNotHoldUpTheAnswerToAPing) {
  StuckWriter(/*server_ping=*/true, "websocket: answer ping: not written within 10s");
}

TEST_F(ClientTest, DrainDiscardsQueuedFrames) {
  Session s(*peer_, {});
  auto c = MakeClient(s.URL());
  ASSERT_FALSE(c->Send(protocol::kTypeJobAck, protocol::JobAck{"old-1"}));
  ASSERT_FALSE(c->Send(protocol::kTypeJobAck, protocol::JobAck{"old-2"}));
  c->Drain();
  EXPECT_EQ(c->Queued(), 0u);
  ASSERT_FALSE(c->Send(protocol::kTypeJobAck, protocol::JobAck{"new"}));
  Start(*c);
  EXPECT_EQ(FrameOf(s.Next("message"))["t"], "hello");
  EXPECT_EQ(FrameOf(s.Next("message"))["d"]["jobId"], "new");
}

TEST_F(ClientTest, RejectedTokenEndsRunWithoutRetry) {
  Session s(*peer_, {{"handshake", {401}}});
  auto c = MakeClient(s.URL());
  Start(*c);
  Error err = Ended();
  EXPECT_EQ(err.message(), "agent token rejected by server");
  EXPECT_TRUE(err.Is(ErrTokenRejected()));
  EXPECT_TRUE(logs_->Wait("agent socket closed").empty());
  size_t handshakes = 0;
  for (const json& ev : s.All()) handshakes += ev["ev"] == "handshake";
  EXPECT_EQ(handshakes, 1u);
}

TEST_F(ClientTest, OtherHandshakeRefusalsAreRetried) {
  Session s(*peer_, {{"handshake", {403, 500}}});
  auto c = MakeClient(s.URL());
  Start(*c);
  EXPECT_EQ(FrameOf(s.Next("message", 3))["t"], "hello");
  const auto closed = logs_->Wait("agent socket closed", 2);
  ASSERT_EQ(closed.size(), 2u);
  const std::string prefix =
      Str("dial ", s.URL(), ": websocket handshake: unexpected HTTP status ");
  EXPECT_EQ(closed[0]["err"], prefix + "403 Forbidden");
  EXPECT_EQ(closed[1]["err"], prefix + "500 Internal Server Error");
  EXPECT_EQ(closed[0]["level"], "WARN");
  EXPECT_EQ(closed[0]["retry_in"], "0s");
}

TEST_F(ClientTest, BackoffDoublesToItsMaximumAndStartsOverAfterAStableConnection) {
  Session s(*peer_, {{"handshake", json::array({500, 500, 500, 500, 500, 500, 500, 500})}});
  auto c = MakeClient(s.URL(), {}, [](ClientOptions& o) {
    o.backoff.Rand = [] { return uint64_t{1} << 63; };  // half of each ceiling
    o.heartbeat = std::chrono::hours(1);
  });
  Start(*c);
  const std::vector<std::string> want = {"500ms", "1s", "2s", "4s", "8s", "16s", "30s", "30s"};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto closed = logs_->Wait("agent socket closed", i + 1);
    ASSERT_EQ(closed.size(), i + 1);
    EXPECT_EQ(closed[i]["retry_in"], want[i]) << i;
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(s.All().size(), i + 1) << "no attempt before the delay passed";
    clock_.Advance(std::chrono::seconds(30));
  }
  ASSERT_FALSE(s.Next("message", 9).is_null());  // hello: the dial's limit is gone
  clock_.Advance(std::chrono::seconds(30));      // the connection has now lived 30 s
  s.Do({{"op", "terminate"}});
  const auto closed = logs_->Wait("agent socket closed", want.size() + 1);
  ASSERT_EQ(closed.size(), want.size() + 1);
  EXPECT_EQ(closed.back()["retry_in"], "500ms");
}

TEST_F(ClientTest, KickEndsTheConnectionWithItsReason) {
  Session s(*peer_, {});
  auto c = MakeClient(s.URL());
  Start(*c);
  const struct {
    std::string frame, err;
  } cases[] = {
      {R"({"t":"kick","id":"k1","d":{"reason":"maintenance"}})", "kicked by server: maintenance"},
      {R"({"t":"kick","d":{"reason":""}})", "kicked by server: unknown"},
      {R"({"t":"kick"})", "kicked by server: unknown"},
      {R"({"t":"kick","d":null})", "kicked by server: unknown"},
      {R"({"t":"kick","d":"not an object"})", "kicked by server: unknown"},
  };
  int n = 0;
  for (const auto& [frame, err] : cases) {
    ++n;
    ASSERT_FALSE(s.Next("open", n).is_null()) << n;
    s.Do({{"op", "send"}, {"data", frame}});
    const auto closed = logs_->Wait("agent socket closed", n);
    ASSERT_EQ(closed.size(), static_cast<size_t>(n));
    EXPECT_EQ(closed.back()["err"], err);
  }
  ASSERT_FALSE(s.Next("open", n + 1).is_null());
  s.Do({{"op", "send"}, {"data", R"({"t":"hello.ok","d":{}})"}});
  EXPECT_EQ(handler_.Types(1), std::vector<std::string>{"hello.ok"}) << "kick is never handed on";
}

TEST_F(ClientTest, HandlesEveryMessageFormAndKeepsTheConnection) {
  Session s(*peer_, {});
  auto c = MakeClient(s.URL());
  Start(*c);
  ASSERT_FALSE(s.Next("open").is_null());
  s.Do({{"op", "send"}, {"data", R"({"t":"hello.ok","id":"1","d":{}})"}});
  s.Do({{"op", "fragments"},
        {"parts", {R"({"t":"job.ca)", R"(ncel","d":{"jobI)", R"(d":"j1"}})"}},
        {"pingBetween", true}});
  s.Do({{"op", "send"}, {"binary", true}, {"data", R"({"t":"printer.config","d":{}})"}});
  s.Do({{"op", "send"}, {"data", "not json"}});
  s.Do({{"op", "send"}, {"data", R"({"id":"x","d":{}})"}});
  s.Do({{"op", "ping"}, {"data", "are-you-there"}});
  s.Do({{"op", "send"}, {"data", R"({"t":"token.rotate","d":{"token":"t"}})"}});

  EXPECT_EQ(handler_.Types(4),
            (std::vector<std::string>{"hello.ok", "job.cancel", "printer.config", "token.rotate"}));
  const auto dropped = logs_->Wait("agent dropped bad frame", 2);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1]["err"], "frame has no type");
  for (const char* want : {"between", "between", "are-you-there"}) {
    EXPECT_EQ(s.Next("pong").value("data", ""), want);
  }

  // One heartbeat: a "ping" frame, then a protocol ping that the server answers.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(15));
  const json ping = FrameOf(s.Next("message"));
  EXPECT_EQ(ping["t"], "ping");
  EXPECT_EQ(ping["d"], json::object());
  EXPECT_FALSE(s.Next("ping").is_null());
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // waiting for the next heartbeat
  EXPECT_TRUE(c->Connected());
  EXPECT_TRUE(logs_->Wait("agent socket closed").empty());
}

TEST_F(ClientTest, ConnectionFailuresEndTheConnectionAndRetry) {
  Session s(*peer_, {});
  auto c = MakeClient(s.URL());
  Start(*c);
  const struct {
    json action;
    std::string err;
  } cases[] = {
      // Exactly the limit is accepted (and dropped as a bad frame); one byte more is not.
      {{{"op", "big"}, {"size", 1 << 20}, {"binary", true}}, ""},
      {{{"op", "big"}, {"size", (1 << 20) + 1}},
       "websocket: message exceeds the limit of 1048576 bytes"},
      // A header announcing 256 bytes, two of them, then the end of the connection.
      {{{"op", "raw"}, {"hex", "817e01006161"}, {"end", true}},
       "websocket: connection closed without a close frame"},
      {{{"op", "close"}, {"code", 1001}, {"reason", "going away"}},
       "websocket: closed by the server with status 1001 \"going away\""},
      {{{"op", "raw"}, {"hex", "818100000000ff"}}, "websocket: server sent a masked frame"},
  };
  size_t failures = 0;
  ASSERT_FALSE(s.Next("open", 1).is_null());
  for (const auto& [action, err] : cases) {
    s.Do(action);
    if (err.empty()) {
      EXPECT_EQ(logs_->Wait("agent dropped bad frame", 1).size(), 1u);
      continue;
    }
    const auto closed = logs_->Wait("agent socket closed", ++failures);
    ASSERT_EQ(closed.size(), failures);
    EXPECT_EQ(closed.back()["err"], err);
    ASSERT_FALSE(s.Next("open", static_cast<int>(failures) + 1).is_null()) << failures;
  }
  bool answered = false;
  for (const json& ev : s.All()) {
    answered |= ev["ev"] == "close" && ev["n"] == 3 && ev["code"] == 1001;
  }
  EXPECT_TRUE(answered) << "the server's close is answered with its status";
}

TEST_F(ClientTest, MissingPongEndsTheConnection) {
  Session s(*peer_, {{"autoPong", false}});
  auto c = MakeClient(s.URL());
  Start(*c);
  // After hello the dial's time limit is gone: the only sleeper is the heartbeat.
  ASSERT_FALSE(s.Next("message", 1).is_null());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(15));
  ASSERT_FALSE(s.Next("ping", 1).is_null());
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the 10-second limit
  clock_.Advance(std::chrono::seconds(10));
  const auto closed = logs_->Wait("agent socket closed", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["err"], "heartbeat: no pong within 10s");
  EXPECT_FALSE(s.Next("open", 2).is_null());
}

TEST_F(ClientTest, DialLimitCoversTheHandshake) {
  Session s(*peer_, {{"silent", true}});
  auto c = MakeClient(s.URL());
  Start(*c);
  ASSERT_FALSE(s.Next("handshake", 1).is_null());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(30));
  const auto closed = logs_->Wait("agent socket closed", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["err"], Str("dial ", s.URL(), ": handshake not finished within 30s"));
}

TEST_F(ClientTest, WssRefusesAnUntrustedServer) {
  if (peer_->info().tls_port == 0) {
    LARKSPIRE_SKIP_OR_FAIL("the peer has no TLS port (openssl missing)");
  }
  if (testing::UnderWine()) {
    // Without a CA file libcurl leaves the check to schannel, which Wine does not do.
    GTEST_SKIP() << "Wine's schannel does not verify server certificates";
  }
  Session s(*peer_, {});
  auto c = MakeClient(s.TLSURL());
  Start(*c);
  const auto closed = logs_->Wait("agent socket closed", 1);
  ASSERT_EQ(closed.size(), 1u) << s.All().dump();
  EXPECT_THAT(closed[0].value("err", ""), HasSubstr("certificate"));
  EXPECT_TRUE(s.All().empty());
}

// The same exchange over every way of reaching the server.
struct Route {
  const char* name;
  bool tls;
  const char* proxy;  // "", "http" or "socks5"
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class RouteTest : public ClientTest, public ::testing::WithParamInterface<Route> {};

TEST_P(RouteTest, SameExchange) {
  const Route& r = GetParam();
  const PeerInfo& info = peer_->info();
  if (r.tls && info.tls_port == 0) {
    LARKSPIRE_SKIP_OR_FAIL("the peer has no TLS port (openssl missing)");
  }
  const int proxy_port = std::string(r.proxy) == "http"     ? info.http_proxy
                         : std::string(r.proxy) == "socks5" ? info.socks_proxy
                                                            : -1;
  if (proxy_port == 0) {
    LARKSPIRE_SKIP_OR_FAIL(r.proxy << " proxy missing (tinyproxy / microsocks not on PATH)");
  }

  Session s(*peer_, {});
  TempDir dir;
  netx::ClientOptions options;
  if (proxy_port > 0) options.proxy_url = Str(r.proxy, "://127.0.0.1:", proxy_port);
  if (r.tls) {
    const auto ca = dir.path() / "ca.pem";
    std::ofstream(ca) << info.ca_pem;
    options.ca_file = ca.string();
  }
  auto c = MakeClient(r.tls ? s.TLSURL() : s.URL(), options);
  ASSERT_FALSE(c->Send(protocol::kTypeJobAck, protocol::JobAck{"queued"}));
  Start(*c);
  EXPECT_EQ(FrameOf(s.Next("message"))["t"], "hello");
  EXPECT_EQ(FrameOf(s.Next("message"))["d"]["jobId"], "queued");
  s.Do({{"op", "send"}, {"data", R"({"t":"hello.ok","d":{}})"}});
  EXPECT_EQ(handler_.Types(1), std::vector<std::string>{"hello.ok"});
  ASSERT_FALSE(c->Send(protocol::kTypeJobAck, protocol::JobAck{"live"}));
  EXPECT_EQ(FrameOf(s.Next("message"))["d"]["jobId"], "live");
  if (proxy_port > 0) {
    const int target = r.tls ? info.tls_port : info.port;
    EXPECT_THAT(peer_->ProxyLog(), HasSubstr(Str(":", target))) << "the proxy carried it";
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteTest,
                         ::testing::Values(Route{"Direct", false, ""},
                                           Route{"HTTPProxy", false, "http"},
                                           Route{"SOCKS5Proxy", false, "socks5"},
                                           Route{"TLS", true, ""},
                                           Route{"TLSThroughHTTPProxy", true, "http"},
                                           Route{"TLSThroughSOCKS5Proxy", true, "socks5"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspire::ws
