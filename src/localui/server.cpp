// The HTTP library adapter: listening on loopback with the server's time limits, turning
// each library request into a Request for the guard and writing its Response back.
#include "localui/server.h"

#include <chrono>

#include "base/text.h"
#include "localui/http_server.h"

namespace larkspire::localui {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadHeaderLimit = 5s;  // per read while headers and body arrive
constexpr auto kReadLimit = 30s;       // the whole body
constexpr auto kWriteLimit = 30s;
constexpr time_t kIdleSeconds = 120;
// Requests on one kept-alive connection before it is closed; a page polls for hours.
constexpr size_t kKeepAliveRequests = 100000;

Request toRequest(const httplib::Request& in, const httplib::ContentReader* reader) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.raw_path = in.target.substr(0, in.target.find('?'));
  if (in.has_param("t")) req.t = in.get_param_value("t");
  req.host = in.get_header_value("Host");
  const auto cookies = in.headers.equal_range("Cookie");
  for (auto it = cookies.first; it != cookies.second; ++it)
    req.cookie_headers.push_back(it->second);
  if (in.has_header("Origin")) req.origin = in.get_header_value("Origin");
  req.body = [reader, &in](size_t limit) {
    if (reader == nullptr) return in.body.substr(0, limit);
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
    (*reader)([&](const char* data, size_t n) {
      if (body.size() < limit) body.append(data, std::min(n, limit - body.size()));
      // Past the limit the rest is read and dropped, within the request's time.
      return std::chrono::steady_clock::now() < deadline;
    });
    return body;
  };
  return req;
}

void writeResponse(const Response& out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [name, value] : out.headers) res.set_header(name, value);
  if (!out.body.empty() || !out.content_type.empty()) res.set_content(out.body, out.content_type);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The library's server

HttpServer::HttpServer() {
  set_socket_options(exclusiveListen());
  // Answers are small and go out in more than one write: without this, delayed
  // acknowledgements hold each one back for tens of milliseconds.
  set_tcp_nodelay(true);
}

HttpServer::~HttpServer() { Halt(); }

void HttpServer::Halt() {
  const socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
  if (listening != INVALID_SOCKET) {
    httplib::detail::shutdown_socket(listening);
    httplib::detail::close_socket(listening);
  }
  std::lock_guard lock(mu_);
  for (socket_t sock : open_) httplib::detail::shutdown_socket(sock);
}

bool HttpServer::nextRequest(socket_t sock) const {
  // The library's own wait looks at the listening socket only once the idle limit has
  // passed, and Wine does not wake a wait on a socket shut down elsewhere.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    const auto ready = httplib::detail::select_read(sock, 0, 10000);
    if (ready != 0) return ready > 0;
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return false;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(mu_);
    open_.insert(sock);
  }
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && nextRequest(sock); --left) {
    httplib::detail::SocketStream strm(sock, read_timeout_sec_, read_timeout_usec_,
                                       write_timeout_sec_, write_timeout_usec_);
    bool closed = false;
    ok = process_request(strm, left == 1, closed, nullptr);
    if (!ok || closed) break;
  }
  {
    std::lock_guard lock(mu_);
    open_.erase(sock);
  }
  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Listening and serving

struct Listener::Impl {
  HttpServer http;
};

Listener::Listener(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}
Listener::~Listener() = default;

std::string Listener::Addr() const { return Str("127.0.0.1:", port_); }

Result<std::unique_ptr<Listener>> Listener::Listen(int port) {
  auto impl = std::make_unique<Impl>();
  const std::string addr = Str("127.0.0.1:", port);
  int bound = port;
  if (port == 0) {
    bound = impl->http.bind_to_any_port("127.0.0.1");
    if (bound < 0) return lastSocketError("listen tcp " + addr);
  } else if (!impl->http.bind_to_port("127.0.0.1", port)) {
    return lastSocketError("listen tcp " + addr);
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl), bound));
}

Error Server::Serve(const Context& ctx, Listener& listener) const {
  HttpServer& http = listener.impl().http;
  http.set_read_timeout(kReadHeaderLimit);
  http.set_write_timeout(kWriteLimit);
  http.set_keep_alive_timeout(kIdleSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);

  auto plain = [this](const httplib::Request& in, httplib::Response& res) {
    writeResponse(Handle(toRequest(in, nullptr)), res);
  };
  auto withBody = [this](const httplib::Request& in, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    writeResponse(Handle(toRequest(in, &reader)), res);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", withBody);
  http.Put(".*", withBody);
  http.Patch(".*", withBody);
  http.Delete(".*", withBody);
  // What the library answers by itself (a malformed request) is plain text as well.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        writeResponse(Response::Text(res.status, httplib::detail::status_message(res.status)), res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  auto stop = ctx.OnDone([&http] { http.Halt(); });
  const bool ok = http.listen_after_bind();
  stop.Reset();
  if (ctx.Done() || ok) return {};
  return Error::New("serve " + listener.Addr() + ": accepting connections failed");
}

}  // namespace larkspire::localui
