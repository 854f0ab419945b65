// URL parsing for the few places that take URLs from outside: proxy settings, the API
// origin, document and update addresses. Generic-syntax only ("scheme://user:pass@host:port
// /path?query#fragment"); the scheme is lower-cased, nothing else is normalised.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace larkspire::netx {

struct URL {
  std::string scheme;          // lower case; empty for a relative reference
  bool has_authority = false;  // written with "//"
  bool has_user = false;       // user information present ("user@", "user:pass@", even "@")
  std::string user;            // as written (percent-encoded); libcurl decodes it
  bool has_password = false;
  std::string password;  // as written (percent-encoded)
  std::string host;      // without port; IPv6 literals without brackets
  std::string port;      // digits, may be empty
  std::string path;      // as written (percent-encoded)
  std::string query;     // without "?"
  bool has_query = false;
  std::string fragment;  // without "#"

  // "host" or "host:port", with brackets around an IPv6 literal.
  std::string HostPort() const;
  // Re-assembled text; the password is written as given.
  std::string String() const;

  bool operator==(const URL&) const = default;
};

// Parses absolute URLs ("scheme:...") and, like common URL parsers, reads "host:3128" as
// scheme "host" with opaque rest. Fails on control characters, bytes that are not UTF-8,
// bad percent-escapes, a bad port or an unterminated IPv6 literal.
Result<URL> ParseURL(std::string_view text);

}  // namespace larkspire::netx
