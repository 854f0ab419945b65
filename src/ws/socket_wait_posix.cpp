#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "ws/socket_wait.h"

namespace larkspire::ws {

Result<bool> WaitSocket(curl_socket_t sock, bool for_write, Duration timeout) {
  pollfd p{};
  p.fd = sock;
  p.events = for_write ? POLLOUT : POLLIN;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  const int n = ::poll(&p, 1, static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return false;
    return Error::WithCode(Str("poll: ", std::strerror(errno)), errno);
  }
  return n > 0;
}

void ShutdownSocket(curl_socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

}  // namespace larkspire::ws
