#include <winsock2.h>
// winsock2.h first: windows.h would bring in the older winsock.h.
#include "base/win32.h"
#include "ws/socket_wait.h"

namespace larkspire::ws {

Result<bool> WaitSocket(curl_socket_t sock, bool for_write, Duration timeout) {
  fd_set set, errs;
  FD_ZERO(&set);
  FD_ZERO(&errs);
  FD_SET(sock, &set);
  FD_SET(sock, &errs);
  const auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<long>(us / 1000000);
  tv.tv_usec = static_cast<long>(us % 1000000);
  // The first argument is ignored by Winsock.
  const int n = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errs, &tv);
  if (n == SOCKET_ERROR) return Win32Error("select", static_cast<DWORD>(::WSAGetLastError()));
  return n > 0;
}

void ShutdownSocket(curl_socket_t sock) { ::shutdown(sock, SD_BOTH); }

}  // namespace larkspire::ws
