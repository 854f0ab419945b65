// Loopback TCP as the local server uses it, one small set of calls per OS: every socket
// non-blocking and kept from child processes, waits through poll (WSAPoll on Windows) so
// that any number of open descriptors is safe, and a waker that ends a wait from another
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace larkspire::localui::net {

using Sock = std::intptr_t;
inline constexpr Sock kNoSock = -1;

// Listens on 127.0.0.1:port (0 picks a free port) without sharing the port with any
// other listener, with a backlog long enough that a burst of connections is queued
// rather than dropped. The port bound goes to *bound.
Result<Sock> ListenLoopback(int port, int* bound);

// The next waiting connection, non-blocking; kNoSock when none waits. *failed tells a
// failure (such as no descriptors left) from an empty queue.
Sock Accept(Sock listening, bool* failed);

// Bytes moved (> 0); 0 when nothing can move now; -1 when the peer closed or the socket
// failed.
long Recv(Sock s, char* buf, size_t n);
long Send(Sock s, const char* buf, size_t n);

// Ends the sending side: the peer reads the answer, then the end of the stream.
void ShutdownWrite(Sock s);
void Close(Sock s);

struct PollItem {
  Sock sock = kNoSock;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // or closed by the peer: the next Recv tells
  bool writable = false;
  bool failed = false;
};

// Waits until an item is ready or timeout_ms passes (-1: no limit).
Error Poll(std::vector<PollItem>& items, int timeout_ms);

// Wakes a Poll that includes Sock() from any thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Error Status() const { return err_; }
  Sock ReadEnd() const { return read_; }
  void Wake();
  void Drain();

 private:
  Sock read_ = kNoSock;
  Sock write_ = kNoSock;
  Error err_;
};

// True when something accepts a connection on 127.0.0.1:port right now.
bool Listening(int port);

}  // namespace larkspire::localui::net
