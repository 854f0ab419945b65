// The access guard: the Host check against DNS rebinding, the one-time open link that
// starts a session, the session (cookie and page key) and same-origin checks of the
// API, and the defensive headers on every answer past the Host check.
#include <array>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "localui/server.h"

namespace larkspire::localui {

namespace {

constexpr char kCookie[] = "ls_ui";
constexpr char kPageKeyParam[] = "s";

constexpr std::array<std::pair<const char*, const char*>, 5> kSecurityHeaders = {{
    {"Content-Security-Policy",
     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
}};

std::string openHint() { return Str("larkspire-agent open ", buildinfo::kAsAdministrator); }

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
      sessions_(options.sessions),
      codes_(options.codes) {}

Response Server::Handle(const Request& req) const { return guard(req); }

Response Server::guard(const Request& req) const {
  const std::string suffix = Str(":", port_);
  if (req.host != "127.0.0.1" + suffix && req.host != "localhost" + suffix) {
    return Response::Text(403, "forbidden host");
  }

  if (req.method == "GET" && req.path == "/" && req.t && !req.t->empty()) {
    if (sessions_ != nullptr && codes_ != nullptr && codes_->Redeem(*req.t)) {
      const Sessions::Keys keys = sessions_->Start();
      Response r;
      r.status = 302;
      r.Header("Set-Cookie", Str(kCookie, "=", keys.cookie, "; Path=/; HttpOnly; SameSite=Strict"));
      // The page's key rides in the fragment, which the browser keeps to itself and the
      // page's script moves into its sessionStorage at once.
      r.Header("Location", Str("/#", kPageKeyParam, "=", keys.page));
      return secured(std::move(r));
    }
    return secured(
        Response::Text(403, Str("This link has expired or was already used. Run: ", openHint())));
  }

  if (req.path.starts_with("/api/")) {
    if (sessions_ == nullptr ||
        !sessions_->Valid(FindCookies(req.cookie_headers, kCookie), req.session)) {
      return secured(Response::Text(401, Str("open the UI with: ", openHint())));
    }
    if (req.method != "GET" && req.method != "HEAD" && !sameOrigin(req.origin, port_)) {
      return secured(Response::Text(403, "bad origin"));
    }
  }
  return secured(routes(req));
}

}  // namespace larkspire::localui
