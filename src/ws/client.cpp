/*
 * Keeps the agent connected. Run calls session over and over, waiting a jittered back-off between
 * attempts. Each session dials with the token, writes hello, and starts three threads: a writer
 * that empties the shared out_ queue, a heartbeat, and a reader that passes frames to the handler.
 * The first error any thread reports cancels their common context and closes the socket, and that
 * error goes back to Run. Every queued frame carries the generation at queue time, so Drain can
 * discard earlier frames that a writer already holds.
 */
#include "ws/client.h"

#include <thread>

#include "base/text.h"
#include "log/log.h"
#include "protocol/endpoints.h"
#include "ws/conn.h"

namespace larkspire::ws {

namespace {

// A connection attempt that lasted this long starts the back-off over.
constexpr Duration kStableConnection = std::chrono::seconds(30);
// Limit on writing the heartbeat frame and getting the pong for the protocol ping, and on
// writing the answer to the server's ping: a connection that cannot keep it is dead.
constexpr Duration kPongWait = std::chrono::seconds(10);
// Keeps the attempt number far from overflow; any value of 30 or more means Max.
constexpr int kMaxAttempt = 1000;

}  // namespace

const Error& ErrTokenRejected() {
  static const Error e = Error::Sentinel("agent token rejected by server");
  return e;
}

const Error& ErrQueueFull() {
  static const Error e = Error::Sentinel("send buffer full");
  return e;
}

const Error& ErrKicked() {
  static const Error e = Error::Sentinel("kicked by server");
  return e;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

// The frame keeps the generation it was queued under. If Drain runs before writeLoop pops it, the
// two no longer match and the frame is skipped. TryPush does not wait, so a full queue fails at
// once.
Error Client::SendFrame(std::string type, std::string frame) {
  if (!out_.TryPush(outFrame{std::move(type), std::move(frame), gen_.load()})) {
    return ErrQueueFull();
  }
  return {};
}

// The bump comes first so that writeLoop also skips old frames that escape Clear, such as one a
// failing writer pushes back to the front afterwards.
void Client::Drain() {
  gen_.fetch_add(1);
  out_.Clear();
}

// With the default Backoff, the third session in a row that ends early waits Next(2), a uniform
// delay under 4 s. Any session that lasted 30 s, counted from the start of its dial, resets
// attempt so the next wait is under 1 s again.
Error Client::Run(const Context& ctx, Handler& handler) {
  const Clock& clock = *options_.clock;
  int attempt = 0;
  for (;;) {
    const SteadyTime start = clock.Monotonic();
    Error err = session(ctx, handler);
    up_ = false;
    // Cancellation is checked before err is looked at, so a shutdown returns the context's error
    // whatever the session reported.
    if (ctx.Done()) return ctx.Err();
    if (err.Is(ErrTokenRejected())) return err;
    if (clock.Monotonic() - start >= kStableConnection) attempt = 0;
    const Duration delay = options_.backoff.Next(attempt);
    log::Warn("agent socket closed",
              {{"err", err}, {"retry_in", std::chrono::round<std::chrono::milliseconds>(delay)}});
    if (!clock.Sleep(ctx, delay)) return ctx.Err();
    attempt = std::min(attempt + 1, kMaxAttempt);
  }
}

Error Client::session(const Context& ctx, Handler& handler) {
  DialOptions dial;
  dial.headers = {
      {std::string(protocol::kAuthorizationHeader), Str(protocol::kBearerPrefix, handler.Token())}};
  dial.max_message = protocol::kMaxMessageBytes;
  dial.clock = options_.clock;
  dial.answer_limit = kPongWait;

  std::unique_ptr<Conn> conn;
  {
    ClockLimit limit(ctx, *options_.clock, options_.dial_timeout);
    int status = 0;
    auto dialed = Conn::Dial(limit.ctx(), options_.http, options_.url, dial, &status);
    if (!dialed) {
      if (status == 401) return ErrTokenRejected();
      // Only the dial limit is described as a timeout. When the caller's ctx itself ended, Dial's
      // own error is returned unchanged.
      if (limit.Fired() && !ctx.Done()) {
        return Error::New(Str("dial ", options_.url, ": handshake not finished within ",
                              FormatDuration(options_.dial_timeout)));
      }
      return dialed.error();
    }
    conn = std::move(*dialed);
  }
  // From here on the connection ends without a closing handshake, however session ends.
  struct Closer {
    Conn* c;
    // closer is declared after conn, so it is destroyed first and CloseNow runs on a live Conn on
    // every return path, including a failed hello.
    ~Closer() { c->CloseNow(); }
  } closer{conn.get()};

  {
    // Its own scope: with every printer's capabilities the hello is the largest frame,
    // and the connection may last for days.
    auto hello = handler.Hello();
    if (!hello) return hello.error().Wrap("encode hello");
    if (auto err = conn->WriteText(ctx, *hello); err) return err.Wrap("write hello");
  }
  up_ = true;
  log::Info("agent connected", {{"url", options_.url}});

  auto scope = WithCancel(ctx);
  const Context& cctx = scope.first;
  const CancelFunc& cancel = scope.second;
  // There is one slot per task, so each task's single report fits without blocking, and only the
  // first one popped is used.
  BoundedQueue<Error> errs(3);
  const auto report = [&errs](Error err) {
    if (err) errs.TryPush(std::move(err));
  };
  Error first;
  {
    std::jthread writer([&] { report(writeLoop(cctx, *conn)); });
    std::jthread heartbeat([&] { report(pingLoop(cctx, *conn)); });
    std::jthread reader([&] { report(readLoop(cctx, *conn, handler)); });
    auto got = errs.Pop(ctx);
    first = got ? std::move(*got) : ctx.Err();
    // Cancelling ends the waits on cctx, and CloseNow ends socket waits and turns in progress.
    // Together they let the jthread destructors join at the end of this scope.
    cancel();
    conn->CloseNow();
  }  // the three tasks are joined here
  return first;
}

Error Client::writeLoop(const Context& ctx, Conn& conn) {
  for (;;) {
    auto next = out_.Pop(ctx);
    if (!next) return {};
    outFrame& f = *next;
    if (f.gen != gen_.load()) continue;  // queued before a Drain
    if (auto err = conn.WriteText(ctx, f.b); err) {
      log::Warn("agent frame not written, kept for next connection", {{"type", f.t}, {"err", err}});
      // The frame goes back to the front with its old generation, so the next session writes it
      // first unless a Drain has run in between.
      out_.PushFront(std::move(f));
      return err;
    }
  }
}

Error Client::pingLoop(const Context& ctx, Conn& conn) {
  for (;;) {
    if (!options_.clock->Sleep(ctx, options_.heartbeat)) return {};
    auto ping = protocol::Encode(protocol::kTypePing, protocol::Ping{});
    if (!ping) return ping.error().Wrap("encode ping");
    ClockLimit limit(ctx, *options_.clock, kPongWait);
    Error err = conn.WriteText(limit.ctx(), *ping);
    if (!err) err = conn.Ping(limit.ctx());
    if (!err) continue;
    if (ctx.Done()) return {};
    if (limit.Fired()) {
      return Error::New(Str("heartbeat: no pong within ", FormatDuration(kPongWait)));
    }
    return err.Wrap("heartbeat");
  }
}

// Handle runs on this thread before the next Read. A handler that blocks longer than kPongWait
// therefore leaves pongs unread, and pingLoop ends the session.
Error Client::readLoop(const Context& ctx, Conn& conn, Handler& handler) {
  for (;;) {
    auto msg = conn.Read(ctx);
    if (!msg) return msg.error();
    auto frame = protocol::Decode(msg->data);
    if (!frame) {
      log::Warn("agent dropped bad frame", {{"err", frame.error()}});
      continue;
    }
    if (frame->T == protocol::kTypeKick) {
      std::string reason = "unknown";
      if (auto kick = protocol::Data<protocol::Kick>(*frame); kick && !kick->Reason.empty()) {
        reason = kick->Reason;
      }
      // A kick whose reason is missing or empty reads "kicked by server: unknown".
      return ErrKicked().WrapAs(Str("kicked by server: ", reason));
    }
    handler.Handle(ctx, *frame);
  }
}

}  // namespace larkspire::ws
