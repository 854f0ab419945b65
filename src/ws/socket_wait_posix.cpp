/*
 * Waits with one poll over the socket and the wake-up descriptor and no time-out; the waiter holds
 * only the socket, so New never fails and concurrent waits share nothing.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "ws/socket_wait.h"

namespace larkspire::ws {

struct SocketWaiter::Impl {
  curl_socket_t sock;
};

SocketWaiter::SocketWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketWaiter::~SocketWaiter() = default;

Result<std::unique_ptr<SocketWaiter>> SocketWaiter::New(curl_socket_t sock) {
  return std::unique_ptr<SocketWaiter>(new SocketWaiter(std::make_unique<Impl>(Impl{sock})));
}

Result<bool> SocketWaiter::Wait(bool for_write, const WakeHandle& wake) {
  pollfd p[2] = {{impl_->sock, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                 {wake.native(), POLLIN, 0}};
  if (::poll(p, 2, -1) < 0) {
    if (errno == EINTR) return false;
    return Error::WithCode(Str("poll: ", std::strerror(errno)), errno);
  }
  // Any revents on the socket, POLLERR or POLLHUP included, counts as ready; otherwise the wake
  // descriptor ended the wait.
  return p[0].revents != 0;
}

void ShutdownSocket(curl_socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

}  // namespace larkspire::ws
