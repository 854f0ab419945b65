// The agent's one connection to the service: dials with the agent token, sends hello
// first, then writes queued frames, keeps a heartbeat and hands incoming frames to the
// handler until the connection fails, and reconnects with back-off while it is asked to
// run. Everything the agent sends goes through its bounded queue, which survives
// reconnections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "netx/http.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "ws/backoff.h"

namespace larkspire::ws {

class Conn;

// What the agent core provides to the connection.
class Handler {
 public:
  virtual ~Handler() = default;
  // One incoming frame (never "kick"), on the reader task, strictly one at a time in
  // arrival order. The context ends with the connection.
  virtual void Handle(const Context& ctx, const protocol::Frame& frame) = 0;
  // The encoded "hello" frame that opens each new connection.
  virtual Result<std::string> Hello() = 0;
  // The agent token, asked at each connection attempt.
  virtual std::string Token() = 0;
};

// The client's settings; the defaults are the agent's.
struct ClientOptions {
  std::string url;    // ws:// or wss:// URL ending in "/agent/v1"
  netx::Client http;  // proxy rule and trust anchors of the handshake
  // Reconnection delays: full jitter under a ceiling doubling from 1 s to 60 s, drawn
  // from the shared random source.
  Backoff backoff{std::chrono::seconds(1), std::chrono::seconds(60), {}};
  Duration heartbeat = std::chrono::seconds(15);
  Duration dial_timeout = std::chrono::seconds(30);
  // Back-off waits, connection lifetimes, the heartbeat and all time limits run on it.
  const Clock* clock = &Clock::Real();
};

// "agent token rejected by server": the handshake was answered with HTTP 401.
const Error& ErrTokenRejected();
// "send buffer full": Send found the outbound queue full.
const Error& ErrQueueFull();
// "kicked by server": the cause of "kicked by server: <reason>".
const Error& ErrKicked();

class Client {
 public:
  static constexpr size_t kQueueCapacity = 256;

  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and reconnects until ctx ends (its error is returned) or the server rejects
  // the token (ErrTokenRejected). Incoming frames go to `handler`, which also gives the
  // token and the hello of each connection. Only one Run at a time.
  Error Run(const Context& ctx, Handler& handler);

  // Encodes a frame and queues it without waiting; "send buffer full" when 256 frames
  // already wait. Queued means not yet delivered. Any thread.
  template <class T>
  Error Send(std::string_view type, const T& payload) {
    auto bytes = protocol::Encode(type, payload);
    if (!bytes) return bytes.error();
    return SendFrame(std::string(type), std::move(*bytes));
  }

  // Queues a frame that is already encoded, as Send does.
  Error SendFrame(std::string type, std::string frame);

  // Discards every frame queued so far, including one held back after a failed write;
  // frames queued afterwards are written normally. Any thread.
  void Drain();

  // True while a connection is up and its hello has been written.
  bool Connected() const { return up_.load(); }

  // Frames waiting to be written (for status displays and tests).
  size_t Queued() const { return out_.Size(); }

 private:
  struct outFrame {
    std::string t;     // type word, for the log
    std::string b;     // encoded frame
    uint64_t gen = 0;  // generation when queued
  };

  Error session(const Context& ctx, Handler& handler);
  Error writeLoop(const Context& ctx, Conn& conn);
  Error pingLoop(const Context& ctx, Conn& conn);
  Error readLoop(const Context& ctx, Conn& conn, Handler& handler);

  const ClientOptions options_;

  // Frames waiting to be written. A frame whose write failed is put back at the front,
  // where it is written first on the next connection (the retry slot); it may thus hold
  // one frame above capacity.
  BoundedQueue<outFrame> out_{kQueueCapacity};
  std::atomic<bool> up_{false};
  std::atomic<uint64_t> gen_{0};
};

}  // namespace larkspire::ws
