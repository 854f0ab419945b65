/*
 * Builds plain-text answers and pulls named cookie values out of raw Cookie headers.
 */
#include "localui/request.h"

#include "base/text.h"

namespace larkspire::localui {

Response Response::Text(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(message) + "\n";
  r.Header("X-Content-Type-Options", "nosniff");
  return r;
}

std::vector<std::string> FindCookies(const std::vector<std::string>& cookie_headers,
                                     std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& header : cookie_headers) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, end));
      // Each header is split on ';' and each pair trimmed; a pair without '=' or with another name
      // is skipped.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      // Surrounding double quotes are stripped; for example, "a=1; t=\"x\"" with name t gives
      // {"x"}, while a lone '"' stays as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(value);
    }
  }
  return out;
}

}  // namespace larkspire::localui
