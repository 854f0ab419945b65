/*
 * Decides, per target URL, whether to use a proxy and which one. ProxyFunc builds a rule from one
 * of two sources. An explicit proxy_url gives a fixed rule that applies to every target, loopback
 * included. Without one, the rule comes from the HTTP_PROXY, HTTPS_PROXY and NO_PROXY variables,
 * read once at construction with the uppercase name first. For such an environment rule, For skips
 * loopback hosts and hosts matched by NO_PROXY, and parses the chosen value only when it is used,
 * so a bad value fails the request rather than the construction. Redact hides credentials when a
 * proxy URL is printed.
 */
#include "netx/proxy.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace larkspire::netx {

namespace {

constexpr char kExampleProxy[] = "http://proxy.example.com:3128";

// socks5h is accepted only in environment values; an explicit proxy_url must use one of these
// three schemes.
bool SupportedProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// An environment proxy value: a URL, or a bare "host:port" taken as an http proxy.
Result<URL> ParseEnvProxy(const std::string& value) {
  auto u = ParseURL(value);
  if (!u || u->host.empty() || !(SupportedProxyScheme(u->scheme) || u->scheme == "socks5h")) {
    auto with_scheme = ParseURL("http://" + value);
    if (with_scheme && !with_scheme->host.empty()) return with_scheme;
    return Error::New("invalid proxy address " + Quote(Redact(value)));
  }
  return u;
}

bool IsLoopback(std::string_view host) {
  const std::string h = ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Parses dotted IPv4; false for anything else.
bool ParseIPv4(std::string_view s, uint32_t* out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    uint32_t octet = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3)
      octet = octet * 10 + (s[j++] - '0');
    if (j == i || octet > 255) return false;
    v = (v << 8) | octet;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  if (parts != 4) return false;
  *out = v;
  return true;
}

// Whether NO_PROXY exempts host:port. Entries: "*", host names ("example.com" matches it
// and its subdomains, ".example.com" only subdomains), IPv4 addresses and CIDR ranges,
// each optionally with ":port".
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  const std::string h = ToLower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    // Entries are split on commas, lowercased and trimmed of spaces, so "a.com, b.com" lists two
    // hosts.
    std::string entry = ToLower(no_proxy.substr(start, end - start));
    start = end + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      uint32_t net, ip;
      int bits = -1;
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      if (auto [end, ec] = std::from_chars(first, last, bits); ec != std::errc() || end != last) {
        continue;  // not a prefix length
      }
      if (ParseIPv4(entry.substr(0, slash), &net) && ParseIPv4(h, &ip) && bits >= 0 && bits <= 32) {
        // At 0 bits the shift by 32 is avoided, since it is undefined; the mask 0 then matches
        // every IPv4 host.
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        if ((net & mask) == (ip & mask)) return true;
      }
      continue;
    }
    std::string entry_port;
    // A port is split off only when the entry has exactly one colon, so IPv6 literals keep theirs
    // and are compared as names.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // ":8080" names no host: ignored, as other proxy clients do.
    if (entry.empty() || (!entry_port.empty() && entry_port != port)) continue;
    // ".example.com" matches a.example.com but not example.com. A plain name matches itself or
    // names ending in "." plus the name, so example.com does not match badexample.com.
    if (entry.front() == '.') {
      if (h.ends_with(entry)) return true;
      continue;
    }
    if (h == entry || h.ends_with("." + entry)) return true;
  }
  return false;
}

std::string DefaultPort(const std::string& scheme) {
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

}  // namespace

// An unset variable reads as empty, the same as one set to nothing.
Getenv SystemGetenv() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

Result<std::optional<URL>> ProxyRule::For(const URL& target) const {
  if (fixed_) return std::optional<URL>(*fixed_);
  if (IsLoopback(target.host)) return std::optional<URL>();
  const bool secure = target.scheme == "https" || target.scheme == "wss";
  const std::string& value = secure ? https_proxy_ : http_proxy_;
  if (value.empty()) return std::optional<URL>();
  const std::string port = target.port.empty() ? DefaultPort(target.scheme) : target.port;
  if (NoProxyMatches(no_proxy_, target.host, port)) return std::optional<URL>();
  auto proxy = ParseEnvProxy(value);
  if (!proxy) return proxy.error();
  return std::optional<URL>(*proxy);
}

Result<ProxyRule> ProxyFunc(std::string_view proxy_url, const Getenv& getenv) {
  ProxyRule rule;
  // Each uppercase variable wins when non-empty, otherwise the lowercase one is used.
  if (proxy_url.empty()) {
    auto pick = [&](const char* upper, const char* lower) {
      std::string v = getenv(upper);
      return v.empty() ? getenv(lower) : v;
    };
    rule.http_proxy_ = pick("HTTP_PROXY", "http_proxy");
    rule.https_proxy_ = pick("HTTPS_PROXY", "https_proxy");
    rule.no_proxy_ = pick("NO_PROXY", "no_proxy");
    return rule;
  }
  auto u = ParseURL(proxy_url);
  if (!u || u->host.empty()) {
    return Error::New("proxy_url " + Redact(proxy_url) +
                      " is not a valid URL with a host, such as " + kExampleProxy);
  }
  if (!SupportedProxyScheme(u->scheme)) {
    return Error::New("proxy_url scheme " + Quote(u->scheme) +
                      " is not supported, use http, https or socks5");
  }
  rule.fixed_ = *u;
  return rule;
}

// A parse failure prints fixed text instead of the input. A URL with a user part keeps the user
// and shows the password as xxxxx. An '@' that the parser did not read as a user part hides the
// whole URL.
std::string Redact(std::string_view proxy_url) {
  auto u = ParseURL(proxy_url);
  if (!u) return "(unparseable proxy URL)";
  if (u->has_user || proxy_url.find('@') == std::string_view::npos) {
    if (u->has_password) u->password = "xxxxx";
    return u->String();
  }
  return "(proxy URL hidden)";
}

}  // namespace larkspire::netx
