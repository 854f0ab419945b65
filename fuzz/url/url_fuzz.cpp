// Arbitrary bytes as a URL from outside (a proxy setting, the API origin, a document
// address): whatever parses is written back by String() as text that parses to the same
// URL, since that text is what libcurl is given for a proxy; a redacted proxy URL keeps
// its user but never shows its password. Bytes after the first line feed are a NO_PROXY
// list, which the environment rule must take whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "netx/proxy.h"
#include "netx/url.h"

namespace larkspire::netx {
namespace {

void CheckRoundTrip(std::string_view text, const URL& u) {
  auto again = ParseURL(u.String());
  if (!again || !(*again == u)) std::abort();
}

void CheckRedact(std::string_view text, const URL& u) {
  const std::string shown = Redact(text);
  if (shown == "(proxy URL hidden)") return;
  auto r = ParseURL(shown);
  if (!r || r->user != u.user || r->has_password != u.has_password) std::abort();
  if (u.has_password && r->password != "xxxxx") std::abort();
}

void CheckNoProxy(const URL& target, std::string no_proxy) {
  const std::map<std::string, std::string> env{{"HTTP_PROXY", "http://proxy.example.com:3128"},
                                               {"HTTPS_PROXY", "http://proxy.example.com:3128"},
                                               {"NO_PROXY", std::move(no_proxy)}};
  auto rule = ProxyFunc("", [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  if (!rule) std::abort();
  // The environment's proxy is valid, so a decision is always made.
  if (!rule->For(target)) std::abort();
}

}  // namespace
}  // namespace larkspire::netx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspire::netx;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view text = input.substr(0, newline);
  auto u = ParseURL(text);
  if (!u) return 0;
  CheckRoundTrip(text, *u);
  CheckRedact(text, *u);
  if (newline != std::string_view::npos) CheckNoProxy(*u, std::string(input.substr(newline + 1)));
  return 0;
}
