#include "netx/curl_proxy.h"

namespace larkspire::netx {

Error ApplyProxy(CURL* curl, const ProxyRule& rule, const URL& target, bool tunnel) {
  auto proxy = rule.For(target);
  if (!proxy) return proxy.error().Wrap("proxy");
  if (!*proxy) {
    // An empty proxy string means direct, and keeps libcurl from reading the
    // environment on its own terms.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return {};
  }
  URL p = **proxy;
  // socks5 proxies resolve names themselves, as a browser's would.
  if (p.scheme == "socks5") p.scheme = "socks5h";
  const std::string text = p.String();
  if (curl_easy_setopt(curl, CURLOPT_PROXY, text.c_str()) != CURLE_OK) {
    return Error::New("proxy: this build of libcurl cannot use " + p.scheme + " proxies");
  }
  const bool http_proxy = p.scheme == "http" || p.scheme == "https";
  if (tunnel && http_proxy) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  return {};
}

}  // namespace larkspire::netx
