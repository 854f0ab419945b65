// The one proxy rule every outbound connection obeys, and the printable form of a proxy
// URL. An explicit proxy URL (from config.json) carries every request; without one the
// environment decides (HTTPS_PROXY / HTTP_PROXY / NO_PROXY, upper-case names first), and
// loopback destinations always go direct.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netx/url.h"

namespace larkspire::netx {

// Environment lookup, replaceable in tests. Returns empty for unset variables.
using Getenv = std::function<std::string(const char*)>;
Getenv SystemGetenv();

class ProxyRule {
 public:
  // The proxy for a request to `target`, or nullopt for a direct connection. `target` is
  // the request URL (http, https, ws or wss; ws counts as http and wss as https).
  // A malformed environment proxy value is returned as an error here, when the request
  // is made, never when the rule is built.
  Result<std::optional<URL>> For(const URL& target) const;

 private:
  friend Result<ProxyRule> ProxyFunc(std::string_view, const Getenv&);
  std::optional<URL> fixed_;
  std::string http_proxy_, https_proxy_, no_proxy_;
};

// Validates a non-empty proxy URL and returns the rule that always uses it; an empty URL
// gives the environment rule (read once, now) and never fails.
//   "proxy_url %s is not a valid URL with a host, such as http://proxy.example.com:3128"
//   "proxy_url scheme %q is not supported, use http, https or socks5"
Result<ProxyRule> ProxyFunc(std::string_view proxy_url, const Getenv& getenv = SystemGetenv());

// A proxy URL safe to show: the password replaced by "xxxxx"; "(unparseable proxy URL)"
// when it does not parse; "(proxy URL hidden)" when an "@" appears outside the user
// information, where a secret could hide.
std::string Redact(std::string_view proxy_url);

}  // namespace larkspire::netx
