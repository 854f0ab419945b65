/*
 * Implements Conn on a libcurl connect-only handle. Dial drives the multi handle until TCP, proxy
 * and TLS are set up, writes the upgrade request by hand, and gives the parser any bytes that
 * follow the answer. Every write goes through sendFrame: takeTurn lines writers up by ticket, and
 * sendAll pushes the bytes with non-blocking sends and waitReady. Reads go through nextEvent,
 * which empties the parser before receiving. Read answers pings, records pong numbers for Ping,
 * and handles the server's close in onClose. broken_ holds the first fatal error for every later
 * call, and CloseNow ends every wait.
 */
#include "ws/conn.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

#include "base/random.h"
#include "base/text.h"
#include "netx/curl_proxy.h"
#include "netx/url.h"
#include "ws/socket_wait.h"

namespace larkspire::ws {

namespace {

// Size of the stack buffer that each receive in nextEvent fills.
constexpr size_t kRecvChunk = 64 * 1024;

// curl_easy_strerror gives the general text, and the detail, usually the error buffer, is appended
// only when it is non-empty.
Error CurlError(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail != nullptr && detail[0] != '\0') text = Str(text, ": ", detail);
  return Error::New(std::move(text));
}

// Each frame gets a fresh 4-byte mask, since a WebSocket client must mask every frame it sends.
std::array<uint8_t, 4> NewMask() {
  const std::string b = RandomBytes(4);
  return {static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]), static_cast<uint8_t>(b[2]),
          static_cast<uint8_t>(b[3])};
}

}  // namespace

// Owns the libcurl handles. The easy handle is removed from the multi handle before either is
// cleaned up.
struct Conn::Curl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Curl() {
    // The connect-only connection lives while the handle is in the multi handle, so it
    // is taken out only now, at the very end.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// life_ is rooted in Background, not in the dial's context, so it ends only through end_life_ in
// CloseNow.
Conn::Conn(std::unique_ptr<Curl> curl, std::unique_ptr<SocketWaiter> waiter, std::string leftover,
           const DialOptions& options)
    : curl_(std::move(curl)),
      waiter_(std::move(waiter)),
      answer_limit_(options.answer_limit),
      clock_(*options.clock),
      parser_(options.max_message) {
  std::tie(life_, end_life_) = WithCancel(Context::Background());
  parser_.Feed(leftover);
}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const netx::Client& http,
                                         std::string_view url, const DialOptions& options,
                                         int* status) {
  // Reset first, so a failure before any answer arrives leaves 0.
  if (status != nullptr) *status = 0;
  const auto fail = [&](const Error& err) { return err.Wrap(Str("dial ", url)); };

  auto parsed = netx::ParseURL(url);
  if (!parsed) return fail(parsed.error());
  const netx::URL& target = *parsed;
  if (target.scheme != "ws" && target.scheme != "wss") {
    return fail(Error::New(Str("unsupported scheme ", Quote(target.scheme))));
  }
  if (target.host.empty()) return fail(Error::New("no host"));
  // The request is written by hand, so nothing may break its lines.
  const auto unsafe = [](std::string_view text) {
    for (unsigned char c : text) {
      if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
  };
  if (unsafe(target.path) || unsafe(target.query)) {
    return fail(Error::New("space or control character in the path"));
  }
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || unsafe(name) || value.find_first_of("\r\n") != std::string::npos) {
      return fail(Error::New(Str("header ", Quote(name), " cannot be sent")));
    }
  }

  netx::GlobalInit();
  auto curl = std::make_unique<Curl>();
  curl->multi = curl_multi_init();
  curl->easy = curl_easy_init();
  if (curl->multi == nullptr || curl->easy == nullptr) {
    return fail(Error::New("cannot create a libcurl handle"));
  }
  CURL* e = curl->easy;
  const std::string curl_url =
      Str(target.scheme == "wss" ? "https://" : "http://", target.HostPort(), "/");
  curl_easy_setopt(e, CURLOPT_URL, curl_url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl->errbuf);
  // Only HTTP/1.1 may be negotiated over TLS: the upgrade request is HTTP/1.1 text.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!http.options().ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, http.options().ca_file.c_str());
  }
  if (auto err = netx::ApplyProxy(e, http.proxy(), target, /*tunnel=*/true); err) {
    return fail(err);
  }

  // libcurl makes the connection (proxy, tunnel, TLS); the multi interface lets a
  // cancelled context interrupt it at once.
  if (curl_multi_add_handle(curl->multi, e) != CURLM_OK) {
    return fail(Error::New("cannot start the connection"));
  }
  {
    CURLM* multi = curl->multi;
    // curl_multi_wakeup cuts short the poll below, so cancellation is seen at once instead of
    // after its 1000 ms timeout.
    auto wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (ctx.Done()) return fail(ctx.Err());
      int running = 0;
      const CURLMcode mc = curl_multi_perform(curl->multi, &running);
      if (mc != CURLM_OK) return fail(Error::New(curl_multi_strerror(mc)));
      int left = 0;
      // This multi handle holds one easy handle, so a DONE message is the result of the
      // connection.
      CURLMsg* msg = curl_multi_info_read(curl->multi, &left);
      if (msg != nullptr && msg->msg == CURLMSG_DONE) {
        if (msg->data.result != CURLE_OK) return fail(CurlError(msg->data.result, curl->errbuf));
        break;
      }
      curl_multi_poll(curl->multi, nullptr, 0, 1000, nullptr);
    }
  }
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &curl->sock) != CURLE_OK ||
      curl->sock == CURL_SOCKET_BAD) {
    return fail(Error::New("connection has no socket"));
  }

  auto waiter = SocketWaiter::New(curl->sock);
  if (!waiter) return fail(waiter.error());
  // The Conn is built before the handshake so that sendAll and waitReady can carry it, and its
  // Curl is freed on every failing return.
  std::unique_ptr<Conn> conn(new Conn(std::move(curl), std::move(*waiter), "", options));

  const std::string key = NewKey();
  std::string path = target.path.empty() ? "/" : target.path;
  if (target.has_query) path += Str("?", target.query);
  const std::string req = UpgradeRequest(target.HostPort(), path, key, options.headers);
  if (auto err = conn->sendAll(ctx, req); err) return fail(err.Wrap("send handshake"));

  std::string buf;
  std::optional<HandshakeResponse> resp;
  // ParseHandshakeResponse gives an empty value until the whole header has arrived, so reading
  // goes on chunk by chunk.
  while (!resp) {
    char chunk[4096];
    size_t n = 0;
    CURLcode rc;
    {
      std::lock_guard lock(conn->io_mu_);
      rc = curl_easy_recv(conn->curl_->easy, chunk, sizeof chunk, &n);
    }
    if (rc == CURLE_AGAIN) {
      if (auto err = conn->waitReady(ctx, false); err) return fail(err.Wrap("read handshake"));
      continue;
    }
    if (rc != CURLE_OK) return fail(CurlError(rc, nullptr).Wrap("read handshake"));
    if (n == 0) {
      return fail(Error::New("server closed the connection during the handshake"));
    }
    buf.append(chunk, n);
    auto parsed_resp = ParseHandshakeResponse(buf);
    if (!parsed_resp) return fail(parsed_resp.error());
    resp = std::move(*parsed_resp);
  }
  // status is set before CheckUpgrade, so a 401 answer reaches the caller even though the dial
  // fails.
  if (status != nullptr) *status = resp->status;
  if (auto err = CheckUpgrade(*resp, key); err) return fail(err);
  // Frames the server sent right behind its answer.
  conn->parser_.Feed(std::string_view(buf).substr(resp->size));
  return conn;
}

Error Conn::closedError() const { return Error::New("websocket: use of closed connection"); }

// wake combines ctx and life_. When Wait returns not ready without an error, the loop checks both
// and waits again.
Error Conn::waitReady(const Context& ctx, bool for_write) {
  // The wait sleeps until the socket is ready, ctx ends or CloseNow is called.
  auto wake = WakeHandle::For(ctx);
  if (!wake) return wake.error();
  wake->AlsoOn(life_);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (closed_) return closedError();
    auto ready = waiter_->Wait(for_write, *wake);
    if (!ready) return ready.error();
    if (*ready) return {};
  }
}

Error Conn::sendAll(const Context& ctx, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    size_t n = 0;
    CURLcode rc;
    {
      std::lock_guard lock(io_mu_);
      if (closed_) return closedError();
      rc = curl_easy_send(curl_->easy, bytes.data() + off, bytes.size() - off, &n);
    }
    if (rc == CURLE_OK) {
      off += n;
      continue;
    }
    Error err = rc == CURLE_AGAIN ? waitReady(ctx, true) : CurlError(rc, nullptr);
    if (!err) continue;
    // A send that failed before any byte went out leaves the stream whole, so only a partial frame
    // marks it broken.
    if (off > 0) {
      // Half a frame went out: the stream can no longer carry another one.
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = err.Wrap("websocket: interrupted write");
    }
    return err;
  }
  return {};
}

// A control writer waits only for the wire to be free and for the tickets ahead of it in its own
// line. A data writer also waits until no control ticket is queued. For example, if data ticket 1
// is writing and data 2 and control 3 wait, ticket 3 goes next.
Error Conn::takeTurn(const Context& ctx, bool control) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  std::deque<uint64_t>& line = control ? control_line_ : data_line_;
  const uint64_t ticket = ++tickets_;
  line.push_back(ticket);
  const auto mine = [&] {
    return !writing_ && line.front() == ticket && (control || control_line_.empty());
  };
  cv_.wait(lock, [&] { return mine() || closed_ || broken_ || ctx.Done(); });
  const bool turn = mine() && !closed_ && !broken_ && !ctx.Done();
  // The ticket leaves its line whether or not it got the turn, so the writers behind it can move
  // up.
  line.erase(std::find(line.begin(), line.end(), ticket));
  if (turn) {
    writing_ = true;
    return {};
  }
  // Whoever stood behind this writer may be first now.
  cv_.notify_all();
  if (broken_) return broken_;
  if (closed_) return closedError();
  return ctx.Err();
}

void Conn::endTurn() {
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  cv_.notify_all();
}

Error Conn::sendFrame(const Context& ctx, Opcode op, std::string_view payload) {
  const bool control = op == Opcode::kPing || op == Opcode::kPong || op == Opcode::kClose;
  if (auto err = takeTurn(ctx, control); err) return err;
  struct Turn {
    Conn* c;
    ~Turn() { c->endTurn(); }
  } turn{this};
  {
    std::lock_guard lock(mu_);
    // Checked under the turn, so no frame follows our close on the wire. Marking it before the
    // send keeps onClose from answering a close we are sending.
    if (close_sent_) return Error::New("websocket: close already sent");
    if (op == Opcode::kClose) close_sent_ = true;
  }
  return sendAll(ctx, EncodeFrame(op, payload, /*fin=*/true, NewMask()));
}

Error Conn::reply(const Context& ctx, Opcode op, std::string_view payload) {
  ClockLimit limit(ctx, clock_, answer_limit_);
  Error err = sendFrame(limit.ctx(), op, payload);
  // A failure caused by the answer limit gets its own message. The caller's cancellation passes
  // through unchanged.
  if (err && limit.Fired() && !ctx.Done()) {
    return Error::New(Str("not written within ", FormatDuration(answer_limit_)));
  }
  return err;
}

// broken_ is checked first, so every read after a fatal error reports the same error.
Result<Event> Conn::nextEvent(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (broken_) return broken_;
    }
    auto ev = parser_.Next();
    if (!ev) {
      std::lock_guard lock(mu_);
      broken_ = ev.error();
      return ev.error();
    }
    if (*ev) return std::move(**ev);

    // TLS may hold decrypted bytes that the socket no longer shows, so the socket is
    // waited on only after a receive found nothing.
    char chunk[kRecvChunk];
    size_t n = 0;
    CURLcode rc;
    {
      std::lock_guard lock(io_mu_);
      if (closed_) return closedError();
      rc = curl_easy_recv(curl_->easy, chunk, sizeof chunk, &n);
    }
    if (rc == CURLE_AGAIN) {
      if (auto err = waitReady(ctx, false); err) return err;
      continue;
    }
    Error err;
    if (rc != CURLE_OK) {
      err = CurlError(rc, nullptr).Wrap("websocket: read");
    } else if (n == 0) {
      err = Error::New("websocket: connection closed without a close frame");
    }
    if (err) {
      // A failed receive after CloseNow is the result of the socket shutdown, so it is reported as
      // a closed connection and broken_ is left unset.
      if (closed_) return closedError();
      std::lock_guard lock(mu_);
      broken_ = err;
      return err;
    }
    parser_.Feed(std::string_view(chunk, n));
  }
}

Result<Message> Conn::Read(const Context& ctx) {
  std::lock_guard rl(read_mu_);
  for (;;) {
    auto ev = nextEvent(ctx);
    if (!ev) return ev.error();
    switch (ev->kind) {
      case Event::Kind::kText:
      case Event::Kind::kBinary:
        return Message{ev->kind == Event::Kind::kBinary, std::move(ev->payload)};
      case Event::Kind::kPing:
        if (auto err = reply(ctx, Opcode::kPong, ev->payload); err) {
          err = err.Wrap("websocket: answer ping");
          // When ctx ended, the failed pong is the caller's doing, and the connection is not
          // marked broken.
          if (ctx.Done()) return err;
          // A peer whose pings go unanswered takes the connection for dead, and so does
          // this side.
          std::lock_guard lock(mu_);
          if (!broken_) broken_ = err;
          return err;
        }
        break;
      // The payload must be a whole decimal number. With pings_sent_ 5 and pongs_seen_ 3, "4"
      // raises it to 4, while "7", "2" and non-numbers are ignored. Waiters are woken either way.
      case Event::Kind::kPong: {
        uint64_t n = 0;
        const auto& p = ev->payload;
        const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        if (ec == std::errc() && ptr == p.data() + p.size()) {
          std::lock_guard lock(mu_);
          if (n <= pings_sent_ && n > pongs_seen_) pongs_seen_ = n;
        }
        cv_.notify_all();
        break;
      }
      case Event::Kind::kClose: return onClose(ctx, *ev);
    }
  }
}

// peer_closed_ is set before any answer is sent, so a Close waiting on cv_ sees the handshake
// done.
Error Conn::onClose(const Context& ctx, const Event& ev) {
  bool answer;
  {
    std::lock_guard lock(mu_);
    peer_closed_ = true;
    answer = !close_sent_;
  }
  cv_.notify_all();
  if (answer) {
    // Echo the status, as the protocol asks, when it is one that may be sent.
    const uint16_t c = ev.close_code;
    // Codes outside these ranges cannot be sent. A close carrying 1005 or 1015, for example, is
    // answered with 1000.
    const bool sendable =
        (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
    (void)reply(ctx, Opcode::kClose, ClosePayload(sendable ? c : 1000, ""));
  }
  Error err = Error::New(Str("websocket: closed by the server with status ", ev.close_code,
                             ev.payload.empty() ? "" : Str(" ", Quote(ev.payload))));
  std::lock_guard lock(mu_);
  if (!broken_) broken_ = err;
  return broken_;
}

Error Conn::Write(const Context& ctx, Opcode op, std::string_view data) {
  if (op != Opcode::kText && op != Opcode::kBinary) {
    return Error::New("websocket: Write takes text or binary messages only");
  }
  return sendFrame(ctx, op, data);
}

// Waiting for pongs_seen_ >= n lets the pong of a later ping count for this one as well.
Error Conn::Ping(const Context& ctx) {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++pings_sent_;
  }
  if (auto err = sendFrame(ctx, Opcode::kPing, std::to_string(n)); err) return err;
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pongs_seen_ >= n || closed_ || broken_ || ctx.Done(); });
  if (pongs_seen_ >= n) return {};
  if (broken_) return broken_.Wrap("websocket: waiting for pong");
  if (closed_) return closedError();
  return ctx.Err().Wrap("websocket: waiting for pong");
}

Error Conn::Close(const Context& ctx, uint16_t code, std::string_view reason) {
  const auto peer_closed = [this] {
    std::lock_guard lock(mu_);
    return peer_closed_;
  };
  Error err;
  if (!peer_closed()) err = sendFrame(ctx, Opcode::kClose, ClosePayload(code, reason));
  if (!err && !peer_closed()) {
    // If another thread holds read_mu_, its Read handles the server's close, and this call only
    // waits on cv_ for it.
    std::unique_lock rl(read_mu_, std::try_to_lock);
    if (rl.owns_lock()) {
      // Nobody reads: read until the server's close, dropping what comes before it.
      while (!peer_closed()) {
        auto ev = nextEvent(ctx);
        if (!ev) {
          err = ev.error();
          break;
        }
        // onClose sends no answer here, because sendFrame already set close_sent_.
        if (ev->kind == Event::Kind::kClose) (void)onClose(ctx, *ev);
      }
    } else {
      auto wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return peer_closed_ || closed_ || broken_ || ctx.Done(); });
      if (!peer_closed_) err = ctx.Done() ? ctx.Err() : broken_;
    }
  }
  // The socket is shut even when the handshake failed, so the connection never outlives Close.
  CloseNow();
  // Once the server's close has arrived, whichever side began, the handshake is done.
  if (peer_closed()) return {};
  return err.Wrap("websocket: close");
}

// Only the first call does anything. Waiters on cv_ wake first, then end_life_ wakes socket waits.
// The socket is shut under io_mu_, so never in the middle of a libcurl send or receive.
void Conn::CloseNow() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  end_life_();
  std::lock_guard lock(io_mu_);
  ShutdownSocket(curl_->sock);
}

}  // namespace larkspire::ws
