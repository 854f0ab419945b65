#include "localui/http_server.h"
// After the HTTP library's winsock2.h, which must come before windows.h.
#include "base/win32.h"

namespace larkspire::localui {

httplib::SocketOptions exclusiveListen() {
  // SO_EXCLUSIVEADDRUSE: no other socket may bind the port while this one holds it.
  return [](socket_t sock) {
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
  };
}

Error lastSocketError(const std::string& context) {
  return Win32Error(context, static_cast<DWORD>(::WSAGetLastError()));
}

}  // namespace larkspire::localui
