// Listening on loopback and serving the guard through the bounded transport.
#include "localui/server.h"

#include "base/text.h"
#include "localui/http_serve.h"

namespace larkspire::localui {

Listener::~Listener() { net::Close(sock_); }

std::string Listener::Addr() const { return Str("127.0.0.1:", port_); }

Result<std::unique_ptr<Listener>> Listener::Listen(int port) {
  int bound = port;
  // `bound` receives the port actually bound, which differs from `port` when `port` is 0.
  auto sock = net::ListenLoopback(port, &bound);
  if (!sock) return sock.error();
  // The constructor is private, so `new` is used here rather than make_unique.
  return std::unique_ptr<Listener>(new Listener(*sock, bound));
}

Error Server::Serve(const Context& ctx, Listener& listener) const {
  Error err = ServeHTTP(ctx, listener.Socket(), [this](const Request& req) { return Handle(req); });
  // A failure is prefixed with the listening address; a stop through ctx returns no error.
  if (err) return err.Wrap("serve " + listener.Addr());
  return {};
}

}  // namespace larkspire::localui
