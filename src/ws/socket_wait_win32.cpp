#include <winsock2.h>
// winsock2.h first: windows.h would bring in the older winsock.h.
#include <mutex>

#include "base/win32.h"
#include "ws/socket_wait.h"

namespace larkspire::ws {

namespace {

Error socketError(const char* call) {
  return Win32Error(call, static_cast<DWORD>(::WSAGetLastError()));
}

// The socket's readiness now, without waiting: select with a zero time-out.
Result<bool> readyNow(SOCKET sock, bool for_write) {
  fd_set set, errs;
  FD_ZERO(&set);
  FD_ZERO(&errs);
  FD_SET(sock, &set);
  FD_SET(sock, &errs);
  timeval zero{};
  // The first argument is ignored by Winsock.
  const int n = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errs, &zero);
  if (n == SOCKET_ERROR) return socketError("select");
  return n > 0;
}

}  // namespace

// A socket has one event association at a time, and its network events are consumed by
// whoever looks first, while a reader and a writer may wait at once. So the socket's
// event is shared: a waiter woken by it collects the network events and passes them on
// through one event per direction. Each waiter clears its direction's event and then
// looks at the socket itself before it sleeps, so nothing that happened before the
// sleep is missed, and nothing after it either: the socket's event records it.
struct SocketWaiter::Impl {
  SOCKET sock = INVALID_SOCKET;
  UniqueHandle net;       // associated with the socket: any of FD_READ, FD_WRITE, FD_CLOSE
  UniqueHandle ready[2];  // manual-reset: [0] something to read, [1] room to write
  std::mutex collect_mu;  // guards collecting the socket's network events

  ~Impl() {
    if (net) ::WSAEventSelect(sock, nullptr, 0);
  }
};

SocketWaiter::SocketWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketWaiter::~SocketWaiter() = default;

Result<std::unique_ptr<SocketWaiter>> SocketWaiter::New(curl_socket_t sock) {
  auto impl = std::make_unique<Impl>();
  impl->sock = sock;
  for (UniqueHandle& h : impl->ready) {
    h.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!h) return Win32Error("CreateEventW", ::GetLastError());
  }
  UniqueHandle net(::WSACreateEvent());
  if (!net) return socketError("WSACreateEvent");
  if (::WSAEventSelect(sock, net.get(), FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR) {
    return socketError("WSAEventSelect");
  }
  impl->net = std::move(net);
  return std::unique_ptr<SocketWaiter>(new SocketWaiter(std::move(impl)));
}

Result<bool> SocketWaiter::Wait(bool for_write, const WakeHandle& wake) {
  Impl& w = *impl_;
  HANDLE mine = w.ready[for_write ? 1 : 0].get();
  for (;;) {
    ::ResetEvent(mine);
    auto now = readyNow(w.sock, for_write);
    if (!now || *now) return now;
    const HANDLE handles[3] = {wake.native(), w.net.get(), mine};
    const DWORD r = ::WSAWaitForMultipleEvents(3, handles, FALSE, WSA_INFINITE, FALSE);
    if (r == WSA_WAIT_EVENT_0) return false;
    if (r == WSA_WAIT_EVENT_0 + 1) {
      std::lock_guard lock(w.collect_mu);
      WSANETWORKEVENTS events{};
      // Clears the socket's record and resets its event.
      if (::WSAEnumNetworkEvents(w.sock, w.net.get(), &events) == SOCKET_ERROR) {
        return socketError("WSAEnumNetworkEvents");
      }
      if ((events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) ::SetEvent(w.ready[0].get());
      if ((events.lNetworkEvents & (FD_WRITE | FD_CLOSE)) != 0) ::SetEvent(w.ready[1].get());
      continue;
    }
    if (r == WSA_WAIT_EVENT_0 + 2) continue;  // the socket itself says whether it is ready
    return socketError("WSAWaitForMultipleEvents");
  }
}

void ShutdownSocket(curl_socket_t sock) { ::shutdown(sock, SD_BOTH); }

}  // namespace larkspire::ws
