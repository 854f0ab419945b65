// The local UI server: the access guard in front of the page and its JSON API, served on
// 127.0.0.1 only by the bounded transport of http_serve.h, and the task that keeps it up
// while the agent runs (one listening period at a time, each with its open codes, retried
// with back-off when the port is busy). Printing never waits for any of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "localui/agent.h"
#include "localui/open_codes.h"
#include "localui/request.h"
#include "localui/sessions.h"
#include "localui/socket.h"

namespace larkspire::localui {

// A TCP listening socket on 127.0.0.1, ready for one Serve.
class Listener {
 public:
  // Port 0 picks a free port (tests).
  static Result<std::unique_ptr<Listener>> Listen(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  std::string Addr() const;

  net::Sock Socket() const { return sock_; }

 private:
  Listener(net::Sock sock, int port) : sock_(sock), port_(port) {}
  net::Sock sock_;
  int port_;
};

struct ServerOptions {
  Agent* agent = nullptr;
  int port = 0;                  // the port the Host and Origin checks expect
  Sessions* sessions = nullptr;  // absent: no API access at all
  OpenCodes* codes = nullptr;    // absent: open links are refused
};

// Not changed once built (the sessions and codes it points to lock for themselves).
class Server {
 public:
  explicit Server(ServerOptions options);

  // One request through the guard and the routes.
  Response Handle(const Request& req) const;

  // Serves the listener until ctx ends (then every open connection is closed, not
  // drained) or the listener fails; only the latter is an error.
  Error Serve(const Context& ctx, Listener& listener) const;

 private:
  Response guard(const Request& req) const;
  Response routes(const Request& req) const;
  std::optional<Response> api(const Request& req, const std::vector<std::string>& segments) const;

  Agent* const agent_;
  const int port_;
  Sessions* const sessions_;
  OpenCodes* const codes_;
};

// One listening period: the open codes' Run beside Serve; when serving ends the codes'
// task is ended and waited for (so the file is gone) and serving's error returned.
Error ServeWithCodes(const Context& ctx, const Server& server, Listener& listener,
                     OpenCodes& codes);

struct UIOptions {
  Agent* agent = nullptr;
  int port = 0;
  OpenCodes* codes = nullptr;
  // Retry waits run on it.
  const Clock* clock = &Clock::Real();
};

// Keeps the server up until ctx ends: listens on 127.0.0.1:port, serves, and after any
// failure waits 1 s, 2 s, 4 s … at most 60 s before the next attempt ("local UI
// unavailable, printing continues, retrying"). Sessions last for the whole call.
void ServeUI(const Context& ctx, const UIOptions& options);

}  // namespace larkspire::localui
