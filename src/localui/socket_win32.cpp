#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <mutex>

#include "base/text.h"
#include "base/win32.h"
#include "localui/socket.h"

namespace larkspire::localui::net {

namespace {

Error wsaError(const std::string& context) {
  return Win32Error(context, static_cast<DWORD>(::WSAGetLastError()));
}

// Winsock is started once for the process and never stopped: other users (the HTTP
// client) start it too, and a stop while they run would end their sockets.
Error startWinsock() {
  static const int status = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status == 0 ? Error() : Win32Error("WSAStartup", static_cast<DWORD>(status));
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET newSocket(int type, int protocol) {
  // Never inherited by a child process (SumatraPDF).
  return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool nonBlocking(SOCKET s) {
  u_long yes = 1;
  return ::ioctlsocket(s, FIONBIO, &yes) == 0;
}

SOCKET raw(Sock s) { return static_cast<SOCKET>(s); }

}  // namespace

Result<Sock> ListenLoopback(int port, int* bound) {
  const std::string what = Str("listen tcp 127.0.0.1:", port);
  if (Error err = startWinsock()) return err.Wrap(what);
  const SOCKET s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return wsaError(what);
  // SO_EXCLUSIVEADDRUSE: no other socket may bind the port while this one holds it.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in addr = loopback(port);
  // SOMAXCONN lets the provider pick its largest reasonable backlog.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, SOMAXCONN) != 0 || !nonBlocking(s)) {
    Error err = wsaError(what);
    ::closesocket(s);
    return err;
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return static_cast<Sock>(s);
}

Sock Accept(Sock listening, bool* failed) {
  const SOCKET s = ::accept(raw(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int code = ::WSAGetLastError();
    *failed = code != WSAEWOULDBLOCK && code != WSAECONNRESET && code != WSAEINTR;
    return kNoSock;
  }
  *failed = false;
  // The accepted socket shares the listening one's properties; both are set again so
  // that nothing rests on that.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!nonBlocking(s)) {
    ::closesocket(s);
    return kNoSock;
  }
  return static_cast<Sock>(s);
}

long Recv(Sock s, char* buf, size_t n) {
  const int got = ::recv(raw(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (got > 0) return got;
  if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

long Send(Sock s, const char* buf, size_t n) {
  const int sent = ::send(raw(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (sent > 0) return sent;
  if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

void ShutdownWrite(Sock s) { ::shutdown(raw(s), SD_SEND); }

void Close(Sock s) {
  if (s != kNoSock) ::closesocket(raw(s));
}

Error Poll(std::vector<PollItem>& items, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = raw(items[i].sock);
    // Only these flags may be asked for; errors and hang-ups are always reported.
    fds[i].events = static_cast<SHORT>((items[i].want_read ? POLLRDNORM : 0) |
                                       (items[i].want_write ? POLLWRNORM : 0));
  }
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n == SOCKET_ERROR) return wsaError("WSAPoll");
  for (size_t i = 0; i < items.size(); ++i) {
    const SHORT r = n > 0 ? fds[i].revents : 0;
    items[i].readable = (r & (POLLRDNORM | POLLHUP)) != 0;
    items[i].writable = (r & POLLWRNORM) != 0;
    items[i].failed = (r & (POLLERR | POLLNVAL)) != 0;
  }
  return {};
}

// WSAPoll takes sockets only, so the waker is a UDP socket connected to itself: it takes
// datagrams from its own address only, not from other programs.
Waker::Waker() {
  if ((err_ = startWinsock())) return;
  const SOCKET s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    err_ = wsaError("wake socket");
    return;
  }
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !nonBlocking(s)) {
    err_ = wsaError("wake socket");
    ::closesocket(s);
    return;
  }
  read_ = write_ = static_cast<Sock>(s);
}

Waker::~Waker() { Close(read_); }

void Waker::Wake() {
  const char b = 1;
  ::send(raw(write_), &b, 1, 0);
}

void Waker::Drain() {
  char buf[64];
  while (::recv(raw(read_), buf, sizeof buf, 0) > 0) {
  }
}

bool Listening(int port) {
  if (startWinsock()) return false;
  const SOCKET s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return ok;
}

}  // namespace larkspire::localui::net
