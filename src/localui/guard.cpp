// The access guard: the Host check against DNS rebinding, the one-time open link that
// buys the session cookie, the cookie and same-origin checks of the API, and the
// defensive headers on every answer past the Host check.
#include <array>

#include "base/text.h"
#include "localui/server.h"

namespace larkspire::localui {

namespace {

constexpr char kCookie[] = "ls_ui";
constexpr char kOpenHint[] = "larkspire-agent open (from an administrator prompt)";

constexpr std::array<std::pair<const char*, const char*>, 5> kSecurityHeaders = {{
    {"Content-Security-Policy",
     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
}};

bool sameOrigin(const std::optional<std::string>& origin, int port) {
  if (!origin) return false;
  const std::string suffix = Str(":", port);
  return *origin == "http://127.0.0.1" + suffix || *origin == "http://localhost" + suffix;
}

Response secured(Response r) {
  for (const auto& [name, value] : kSecurityHeaders) {
    // A plain-text error already says nosniff.
    bool present = false;
    for (const auto& h : r.headers) present = present || EqualFold(h.first, name);
    if (!present) r.Header(name, value);
  }
  return r;
}

}  // namespace

Server::Server(ServerOptions options)
    : agent_(options.agent),
      port_(options.port),
      token_(std::move(options.token)),
      codes_(options.codes) {}

Response Server::Handle(const Request& req) const { return guard(req); }

Response Server::guard(const Request& req) const {
  const std::string suffix = Str(":", port_);
  if (req.host != "127.0.0.1" + suffix && req.host != "localhost" + suffix) {
    return Response::Text(403, "forbidden host");
  }

  if (req.method == "GET" && req.path == "/" && req.t && !req.t->empty()) {
    if (!token_.empty() && codes_ != nullptr && codes_->Redeem(*req.t)) {
      Response r;
      r.status = 302;
      r.Header("Set-Cookie", Str(kCookie, "=", token_, "; Path=/; HttpOnly; SameSite=Strict"));
      r.Header("Location", "/");
      return secured(std::move(r));
    }
    return secured(
        Response::Text(403, Str("This link has expired or was already used. Run: ", kOpenHint)));
  }

  if (req.path.starts_with("/api/")) {
    const auto cookie = FindCookie(req.cookie_headers, kCookie);
    if (!cookie || token_.empty() || !SameSecret(*cookie, token_)) {
      return secured(Response::Text(401, Str("open the UI with: ", kOpenHint)));
    }
    if (req.method != "GET" && req.method != "HEAD" && !sameOrigin(req.origin, port_)) {
      return secured(Response::Text(403, "bad origin"));
    }
  }
  return secured(routes(req));
}

}  // namespace larkspire::localui
