// The local server's view of one HTTP exchange, apart from the HTTP library: what the
// guard and the routes read of a request and the answer they build. The library adapter
// (server.cpp) fills a Request and writes the Response back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire::localui {

// The request header that carries the page's own half of its session (see sessions.h).
inline constexpr char kSessionHeader[] = "X-Larkspire-Session";

struct Request {
  std::string method;
  std::string path;              // percent-decoded
  std::string raw_path;          // as sent, without the query
  std::optional<std::string> t;  // the first "t" query parameter, decoded
  std::string host;
  std::vector<std::string> cookie_headers;  // every "Cookie" header, in order
  std::optional<std::string> origin;
  std::optional<std::string> session;  // the kSessionHeader value
  // Reads at most `limit` bytes of the body; the rest is read and dropped.
  std::function<std::string(size_t limit)> body;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // A plain-text answer: the message and a line end.
  static Response Text(int status, std::string_view message);
};

// The values of every cookie named `name` in the headers, in order: another site on
// this host may have set one of the same name (cookies do not keep to a port).
std::vector<std::string> FindCookies(const std::vector<std::string>& cookie_headers,
                                     std::string_view name);

}  // namespace larkspire::localui
