// The HTTP library's server as the local UI uses it: bound to 127.0.0.1 without sharing
// the port, and able to end its open connections at once when serving stops.
#pragma once

#include <httplib.h>

#include <mutex>
#include <set>
#include <string>

#include "base/error.h"

namespace larkspire::localui {

// Listening-socket options: the port is never shared with another listener.
httplib::SocketOptions exclusiveListen();
// The calling thread's last socket error as "context: message".
Error lastSocketError(const std::string& context);

class HttpServer : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;

  // Closes the listening socket and ends every open connection (an idle keep-alive one
  // would otherwise hold the stop for its whole idle limit). Serving then returns.
  void Halt();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits for the next request on a kept-alive connection: false once idle too long or
  // once serving stops.
  bool nextRequest(socket_t sock) const;

  std::mutex mu_;            // guards open_
  std::set<socket_t> open_;  // connections being served
};

}  // namespace larkspire::localui
