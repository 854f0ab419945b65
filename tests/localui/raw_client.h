// A client that writes exactly the bytes a test gives it, as a hostile local program
// would, and reads whatever comes back until the server closes or 10 seconds pass.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <string>
#include <string_view>

namespace larkspire::localui {

class RawClient {
 public:
  explicit RawClient(int port) {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    DWORD limit = 10000;
#else
    timeval limit{.tv_sec = 10, .tv_usec = 0};
#endif
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
#ifdef _WIN32
    ::closesocket(sock_);
#else
    ::close(sock_);
#endif
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed (or reset) the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(sock_, bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has arrived (empty: until the server closes).
  std::string Read(std::string_view marker = {}) {
    std::string got;
    char buf[4096];
    while (marker.empty() || got.find(marker) == std::string::npos) {
      const auto n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // True once the server closed (Read saw the end of the stream).
  bool closed() const { return closed_; }

 private:
#ifdef _WIN32
  static constexpr int kNoSignal = 0;
  SOCKET sock_;
#else
  static constexpr int kNoSignal = MSG_NOSIGNAL;
  int sock_;
#endif
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace larkspire::localui
