#include "netx/url.h"

#include "base/text.h"

namespace larkspire::netx {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error Invalid(std::string_view text, std::string_view why) {
  return Error::New("parse " + Quote(text) + ": " + std::string(why));
}

// Checks that every "%" starts a two-digit hex escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

// Escapes in a host may stand only for bytes outside ASCII (a name in another script) or
// for "%" itself (an IPv6 zone): an escaped "/", "@" or ":" would read as a delimiter
// once the host is written back into a URL, and so name another server.
bool ValidHostEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    if (s[i + 1] < '8' && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// "host" or "host:port", with brackets around a host that holds ":" (an IPv6 literal).
std::string JoinHostPort(std::string host, const std::string& port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return port.empty() ? host : host + ":" + port;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string URL::HostPort() const { return JoinHostPort(host, port); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_user) {
      out += user;
      if (has_password) out += ":" + password;
      out += "@";
    }
    // The one escape a host keeps once read (see ValidHostEscapes).
    std::string escaped;
    for (char c : host) {
      if (c == '%')
        escaped += "%25";
      else
        escaped += c;
    }
    out += JoinHostPort(std::move(escaped), port);
  }
  out += path;
  if (has_query) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Invalid(text, "invalid control character in URL");
    }
  }
  // Such a URL could not be written into config.json or a log line as it stands.
  if (!ValidUTF8(text)) return Invalid(text, "invalid UTF-8 in URL");
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; ends at ":".
  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':' && rest[colon] != '/' && rest[colon] != '?') {
    const char c = rest[colon];
    if (!(IsAlpha(c) || (colon > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')))) break;
    ++colon;
  }
  if (colon < rest.size() && rest[colon] == ':') {
    if (colon == 0) return Invalid(text, "missing protocol scheme");
    u.scheme = ToLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      if (!ValidEscapes(info)) return Invalid(text, "invalid userinfo");
      if (auto c = info.find(':'); c != std::string_view::npos) {
        u.user = std::string(info.substr(0, c));
        u.has_password = true;
        u.password = std::string(info.substr(c + 1));
      } else {
        u.user = std::string(info);
      }
    }
    std::string_view port;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return Invalid(text, "missing ']' in host");
      u.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Invalid(text, "invalid port after host");
        port = after.substr(1);
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      u.host = std::string(authority.substr(0, c));
      port = authority.substr(c + 1);
    } else {
      u.host = std::string(authority);
    }
    // Brackets only enclose a whole IPv6 literal.
    if (u.host.find_first_of("[]") != std::string::npos) {
      return Invalid(text, "invalid character " + Quote(u.host) + " in host name");
    }
    for (char c : port) {
      if (!IsDigit(c)) {
        return Invalid(text, "invalid port " + Quote(":" + std::string(port)) + " after host");
      }
    }
    u.port = std::string(port);
    if (!ValidHostEscapes(u.host)) return Invalid(text, "invalid URL escape in host");
    u.host = Unescape(u.host);
    if (!ValidUTF8(u.host)) return Invalid(text, "invalid UTF-8 in host");
  }
  // Without "//" there is no host: "host:3128" reads as scheme "host" and path "3128".
  if (!ValidEscapes(rest)) return Invalid(text, "invalid URL escape");
  u.path = std::string(rest);
  return u;
}

}  // namespace larkspire::netx
