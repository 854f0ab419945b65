/*
 * POSIX side of the loopback socket calls. Each socket is made non-blocking and close-on-exec when
 * it is created (SOCK_NONBLOCK and SOCK_CLOEXEC on socket and accept4, the matching flags on
 * pipe2), so Recv and Send never wait and report "nothing now" as 0. Failures carry errno's text
 * through sysError. Poll copies PollItem wishes into poll(2) and copies the results back. The
 * Waker is a pipe: its read end goes into a Poll set, Wake writes one byte to the other end, and
 * Drain empties the pipe before the next wait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "localui/socket.h"

namespace larkspire::localui::net {

namespace {

// The kernel caps it at net.core.somaxconn (4096 by default).
constexpr int kListenBacklog = 4096;

// The default argument reads errno when the call is made, so this must run right after the failing
// call and before anything else that can change errno.
Error sysError(const std::string& context, int code = errno) {
  return Error::WithCode(context + ": " + std::strerror(code), code);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// An interrupted call counts like a full buffer: Recv and Send give 0 and the caller tries again
// on its next poll round.
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

}  // namespace

Result<Sock> ListenLoopback(int port, int* bound) {
  const std::string what = Str("listen tcp 127.0.0.1:", port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError(what);
  // SO_REUSEADDR only lets a new agent bind past connections in TIME_WAIT; without
  // SO_REUSEPORT no other listener can share the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    // The error is built before close, so an errno set by close cannot replace the one from bind
    // or listen.
    Error err = sysError(what);
    ::close(fd);
    return err;
  }
  // With port 0 the kernel picked the port, and only getsockname tells which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return Sock{fd};
}

Sock Accept(Sock listening, bool* failed) {
  const int fd =
      ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // A connection that was reset while it waited is no failure of the listener.
  *failed = fd < 0 && !wouldBlock(errno) && errno != ECONNABORTED;
  return fd < 0 ? kNoSock : Sock{fd};
}

long Recv(Sock s, char* buf, size_t n) {
  const ssize_t got = ::recv(static_cast<int>(s), buf, n, 0);
  if (got > 0) return static_cast<long>(got);
  // A return of 0 from recv is the peer's orderly close, so it falls through to -1.
  if (got < 0 && wouldBlock(errno)) return 0;
  return -1;
}

long Send(Sock s, const char* buf, size_t n) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, returned as -1, instead of raising
  // SIGPIPE.
  const ssize_t sent = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
  if (sent > 0) return static_cast<long>(sent);
  if (sent < 0 && wouldBlock(errno)) return 0;
  return -1;
}

void ShutdownWrite(Sock s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void Close(Sock s) {
  if (s != kNoSock) ::close(static_cast<int>(s));
}

Error Poll(std::vector<PollItem>& items, int timeout_ms) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<int>(items[i].sock);
    fds[i].events =
        static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
  }
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0 && errno != EINTR) return sysError("poll");
  for (size_t i = 0; i < items.size(); ++i) {
    // After an interrupted poll (n < 0 with EINTR), every flag is cleared and no error is
    // returned, so the caller just loops.
    const short r = n > 0 ? fds[i].revents : 0;
    // A hang-up counts as readable so the owner calls Recv, which then returns -1.
    items[i].readable = (r & (POLLIN | POLLHUP)) != 0;
    items[i].writable = (r & POLLOUT) != 0;
    items[i].failed = (r & (POLLERR | POLLNVAL)) != 0;
  }
  return {};
}

Waker::Waker() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    err_ = sysError("wake pipe");
    return;
  }
  read_ = fds[0];
  write_ = fds[1];
}

Waker::~Waker() {
  Close(read_);
  Close(write_);
}

void Waker::Wake() {
  const char b = 1;
  // A full pipe already wakes the reader.
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(write_), &b, 1);
}

void Waker::Drain() {
  char buf[64];
  // The pipe is non-blocking, so the loop ends at EAGAIN once every queued wake byte is read.
  while (::read(static_cast<int>(read_), buf, sizeof buf) > 0) {
  }
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  // This socket is blocking, so connect succeeds or fails before returning; a refused connection
  // gives false.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace larkspire::localui::net
