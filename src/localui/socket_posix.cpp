#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "localui/http_server.h"

namespace larkspire::localui {

httplib::SocketOptions exclusiveListen() {
  // SO_REUSEADDR only lets a new agent bind past connections in TIME_WAIT; unlike the
  // library's default SO_REUSEPORT it never lets two listeners share the port.
  return [](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  };
}

Error lastSocketError(const std::string& context) {
  const int code = errno;
  return Error::WithCode(context + ": " + std::strerror(code), code);
}

}  // namespace larkspire::localui
