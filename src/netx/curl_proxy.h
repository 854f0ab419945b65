// Puts a proxy decision on a libcurl handle, so raw connections (the WebSocket) and HTTP
// transfers follow the same rule.
#pragma once

#include <curl/curl.h>

#include "base/error.h"
#include "netx/proxy.h"

namespace larkspire::netx {

// Sets CURLOPT_PROXY (and credentials) for a request to `target` under `rule`. A direct
// decision sets an empty proxy, which also stops libcurl from reading the environment on
// its own terms. With `tunnel`, http(s) proxies are used through CONNECT for every
// request. socks5 resolves names at the proxy.
Error ApplyProxy(CURL* curl, const ProxyRule& rule, const URL& target, bool tunnel);

}  // namespace larkspire::netx
