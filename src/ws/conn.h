// One WebSocket connection: libcurl makes the connection (TCP, TLS, proxies) in its
// connect-only mode and this class speaks the protocol over it with the codec of wire.h.
//
// Threads: one reader (Read) may run beside any number of writers (Write, Ping); frames
// never interleave on the wire. Writers take turns: control frames before waiting data
// frames, otherwise in order of arrival, and a writer waits for its turn only as long as
// its context lasts, so a write stuck on a peer that stopped reading holds up nobody
// beyond their own limits. CloseNow may be called from any thread at any time and ends
// every wait at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netx/http.h"
#include "ws/socket_wait.h"
#include "ws/wire.h"

namespace larkspire::ws {

struct DialOptions {
  netx::Headers headers;                 // extra handshake headers ("Authorization")
  size_t max_message = size_t{1} << 20;  // incoming messages above this end the connection
  // Limit on writing the answer to the server's ping (or close); a ping left unanswered
  // that long ends the connection.
  Duration answer_limit = std::chrono::seconds(10);
  const Clock* clock = &Clock::Real();  // runs answer_limit
};

struct Message {
  bool binary = false;
  std::string data;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to a ws:// or wss:// URL through `http`'s proxy rule and trust anchors and
  // performs the upgrade. The caller's context bounds the whole handshake. `status`
  // receives the HTTP status of the server's answer when one arrived (0 otherwise), also
  // on failure, so callers can tell a refused token (401) from other failures.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const netx::Client& http,
                                            std::string_view url, const DialOptions& options,
                                            int* status = nullptr);

  // The next data message, text or binary. Pings are answered and pongs noted on the way.
  // A close from the server is answered and returned as an error, as is every protocol
  // violation, the message limit and a pong not written within the answer limit; after
  // any error but the context's end the connection is unusable.
  Result<Message> Read(const Context& ctx);

  // Sends one data message as a single frame.
  Error Write(const Context& ctx, Opcode op, std::string_view data);
  Error WriteText(const Context& ctx, std::string_view data) {
    return Write(ctx, Opcode::kText, data);
  }

  // Sends a protocol ping and waits for its pong. Pongs are seen by Read, so a reader must
  // be running meanwhile.
  Error Ping(const Context& ctx);

  // The closing handshake: sends a close frame, then waits (reading and discarding
  // messages, or for a concurrent reader to see it) for the server's close, and closes.
  Error Close(const Context& ctx, uint16_t code, std::string_view reason);

  // Ends the connection at once, without a closing handshake.
  void CloseNow();

 private:
  struct Curl;
  Conn(std::unique_ptr<Curl> curl, std::unique_ptr<SocketWaiter> waiter, std::string leftover,
       const DialOptions& options);

  Error sendAll(const Context& ctx, std::string_view bytes);
  Error sendFrame(const Context& ctx, Opcode op, std::string_view payload);
  // Sends a control frame that answers the server, within the answer limit.
  Error reply(const Context& ctx, Opcode op, std::string_view payload);
  // Waits for this writer's turn on the wire; endTurn hands it on.
  Error takeTurn(const Context& ctx, bool control);
  void endTurn();
  Result<Event> nextEvent(const Context& ctx);
  // Notes the server's close, answers it unless ours went first, and returns the error
  // that every later read reports.
  Error onClose(const Context& ctx, const Event& ev);
  Error waitReady(const Context& ctx, bool for_write);
  Error closedError() const;

  std::unique_ptr<Curl> curl_;
  const std::unique_ptr<SocketWaiter> waiter_;  // goes before the socket it watches
  // Ends when CloseNow is called, which thereby wakes every wait on the socket.
  Context life_ = Context::Background();
  CancelFunc end_life_;
  const Duration answer_limit_;
  const Clock& clock_;

  // Serialises libcurl calls on the handle; held only across non-blocking send and recv.
  std::mutex io_mu_;

  // Held by the one reader while it reads, so Close can read when nobody else does.
  std::mutex read_mu_;
  Parser parser_;  // guarded by read_mu_

  std::atomic<bool> closed_{false};  // CloseNow was called; set under mu_

  // Guards the state below; waiters for pongs, the close and a turn to write wait on cv_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Whole frames go on the wire one at a time: the writer whose turn it is holds no lock
  // while it sends, and others wait in line (tickets in order of arrival).
  bool writing_ = false;
  uint64_t tickets_ = 0;
  std::deque<uint64_t> control_line_;
  std::deque<uint64_t> data_line_;
  Error broken_;              // the error that made the connection unusable
  bool peer_closed_ = false;  // the server's close frame arrived
  bool close_sent_ = false;   // our close frame went out (or is going out)
  uint64_t pings_sent_ = 0;
  uint64_t pongs_seen_ = 0;  // highest ping number answered
};

}  // namespace larkspire::ws
