// The outbound HTTP client every module uses: one proxy rule, an optional overall time
// limit per request, cancellation that ends a transfer at once, at most 10 redirects
// (http and https, never from https down to http; https only for a client that asks for
// it), and body size limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netx/proxy.h"

namespace larkspire::netx {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;         // sent as given
  std::string body;        // sent when not empty, or always for POST
  bool cert_info = false;  // fill Response's certificate fields (https only)
};

// Time from the start of a request to the end of each phase of its last connection; zero
// for a phase that did not happen (a reused connection, plain http).
struct Timings {
  Duration dns{0};
  Duration connect{0};
  Duration tls{0};
  Duration first_byte{0};
};

struct Response {
  long status = 0;
  std::optional<int64_t> content_length;  // as declared by the server, if it did
  std::string content_type;
  std::string body;
  std::string date;  // the "Date" header as sent, empty without one
  Timings timings;
  // The server certificate's subject and expiry as the TLS library words them, when the
  // request asked for them and the library tells.
  std::string cert_subject;
  std::string cert_expiry;
};

// Called once the final response's headers are in, before any body byte. Returning an
// error ends the transfer with that error.
using OnResponse = std::function<Error(const Response& head)>;
// Called for each piece of the body; returning an error ends the transfer with it.
using OnData = std::function<Error(std::string_view chunk)>;

struct ClientOptions {
  std::string proxy_url;  // empty: the environment decides
  Duration timeout{0};    // overall limit per request; zero for none
  std::string ca_file;    // extra trust anchors (tests); empty for the system's
  // Every request and every redirect over https only (the update's clients).
  bool https_only = false;
};

// A response body exceeded its limit.
const Error& ErrBodyTooLarge();
// A request or a redirect would have left https: "%s refused: only https is allowed"
// with the URL (the redirect's target for a redirect).
const Error& ErrInsecureURL();

class Client {
 public:
  // Fails only for an invalid explicit proxy (ProxyFunc's messages, unchanged).
  static Result<Client> New(ClientOptions options);

  // Sends the request and collects the body, failing once it passes max_body bytes.
  Result<Response> Do(const Context& ctx, const Request& req, size_t max_body) const;

  // Sends the request and streams the body through the callbacks.
  Result<Response> Stream(const Context& ctx, const Request& req, const OnResponse& on_response,
                          const OnData& on_data) const;

  const ProxyRule& proxy() const { return rule_; }
  const ClientOptions& options() const { return options_; }

 private:
  Client(ClientOptions options, ProxyRule rule)
      : options_(std::move(options)), rule_(std::move(rule)) {}
  ClientOptions options_;
  ProxyRule rule_;
};

// Initialises libcurl once for the process; every user of libcurl calls it first.
void GlobalInit();

}  // namespace larkspire::netx
