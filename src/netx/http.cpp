/*
 * Runs each HTTP request on libcurl with its own easy and multi handle. Stream checks the URL's
 * scheme, sets up the easy handle from the client options, the request and the proxy rule, then
 * drives the multi handle in a loop that a cancelled context wakes at once. A Transfer shared with
 * the write callback delivers the response head once: before the first body chunk, or after the
 * transfer for an empty body. It also carries any callback error back as the result. Do builds on
 * Stream by collecting the body under a size limit.
 */
#include "netx/http.h"

#include <curl/curl.h>
#include <curl/header.h>

#include <memory>
#include <mutex>

#include "base/text.h"
#include "netx/curl_proxy.h"

namespace larkspire::netx {

namespace {

// These deleters let unique_ptr free the libcurl objects on every early return.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  // Point at the caller's callbacks, which live for the whole Stream call.
  const OnResponse* on_response = nullptr;
  const OnData* on_data = nullptr;
  Response head;
  // Makes deliverHead run once, although WriteCallback calls it for each chunk and Stream once
  // more at the end.
  bool head_sent = false;
  Error stop;  // why a callback ended the transfer

  void readTimings() {
    // libcurl gives each phase in microseconds from the start; a failed getinfo leaves 0, so that
    // phase reads as zero.
    auto phase = [this](CURLINFO info) {
      curl_off_t us = 0;
      curl_easy_getinfo(curl, info, &us);
      return std::chrono::duration_cast<Duration>(std::chrono::microseconds(us));
    };
    head.timings = {.dns = phase(CURLINFO_NAMELOOKUP_TIME_T),
                    .connect = phase(CURLINFO_CONNECT_TIME_T),
                    .tls = phase(CURLINFO_APPCONNECT_TIME_T),
                    .first_byte = phase(CURLINFO_STARTTRANSFER_TIME_T)};
  }

  // The first certificate of the chain is the server's own. Its labels differ in case
  // between TLS libraries ("Expire date" from OpenSSL, "Expire Date" from curl's own
  // reader, which GnuTLS and Schannel builds use).
  void readCertificate() {
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &chain) != CURLE_OK || chain == nullptr ||
        chain->num_of_certs < 1) {
      return;
    }
    // Each entry is a "Label:value" line. A line without a colon is skipped, and the value keeps
    // everything after the first colon, so "Subject:CN=a:b" gives "CN=a:b".
    for (curl_slist* item = chain->certinfo[0]; item != nullptr; item = item->next) {
      const std::string_view line = item->data;
      const std::string_view label = line.substr(0, line.find(':'));
      if (label.size() == line.size()) continue;
      const std::string_view value = line.substr(label.size() + 1);
      if (EqualFold(label, "Subject")) head.cert_subject = value;
      if (EqualFold(label, "Expire date")) head.cert_expiry = value;
    }
  }

  // Reads the final response's status, declared length, type and Date. A length of -1 means none
  // was declared, so content_length stays empty. The on_response error it returns stops the
  // transfer when the call comes from WriteCallback.
  Error deliverHead() {
    if (head_sent) return {};
    head_sent = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<int64_t>(length);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) head.content_type = type;
    curl_header* date = nullptr;
    // Request index -1 reads the last request's headers, that is, the response after any
    // redirects.
    if (curl_easy_header(curl, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK) {
      head.date = date->value;
    }
    readTimings();
    readCertificate();
    return *on_response ? (*on_response)(head) : Error();
  }
};

// Once stop is set, every later call skips both callbacks and returns CURL_WRITEFUNC_ERROR, so
// libcurl aborts the transfer; returning len tells it all bytes were taken.
size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->stop) t->stop = t->deliverHead();
  if (!t->stop && *t->on_data) t->stop = (*t->on_data)(std::string_view(data, len));
  return t->stop ? CURL_WRITEFUNC_ERROR : len;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once keeps concurrent first callers to a single
  // initialisation.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("response body too large");
  return e;
}

const Error& ErrInsecureURL() {
  static const Error e = Error::Sentinel("only https is allowed");
  return e;
}

// The proxy rule is resolved here, reading the environment when proxy_url is empty, so later
// environment changes do not affect this client.
Result<Client> Client::New(ClientOptions options) {
  auto rule = ProxyFunc(options.proxy_url);
  if (!rule) return rule.error();
  GlobalInit();
  return Client(std::move(options), std::move(*rule));
}

Result<Response> Client::Do(const Context& ctx, const Request& req, size_t max_body) const {
  std::string body;
  // The limit is checked before appending: with max_body 10, chunks of 6 and 4 pass, while 6 and 5
  // fail on the second.
  auto head = Stream(ctx, req, nullptr, [&](std::string_view chunk) -> Error {
    if (body.size() + chunk.size() > max_body) {
      return ErrBodyTooLarge().WrapAs(Str("response body larger than ", max_body, " bytes"));
    }
    body.append(chunk);
    return {};
  });
  if (!head) return head.error();
  head->body = std::move(body);
  return head;
}

Result<Response> Client::Stream(const Context& ctx, const Request& req,
                                const OnResponse& on_response, const OnData& on_data) const {
  auto target = ParseURL(req.url);
  if (!target) return target.error();
  // Other schemes are refused before https_only is considered, so a client without https_only
  // still allows only http and https.
  if (target->scheme != "http" && target->scheme != "https") {
    return Error::New("unsupported protocol scheme " + Quote(target->scheme));
  }
  auto insecure = [](const std::string& url) {
    return ErrInsecureURL().WrapAs(Str(url, " refused: ", ErrInsecureURL().message()));
  };
  if (options_.https_only && target->scheme != "https") return insecure(req.url);
  // Once on https a redirect may not drop to plain http: what was private would travel in
  // clear, and a network attacker could answer it.
  const bool redirect_https_only = options_.https_only || target->scheme == "https";
  // Checked before any handle is built, so an already cancelled context opens no connection.
  if (ctx.Done()) return ctx.Err();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::New("libcurl: out of memory");
  CURL* c = easy.get();
  Transfer t;
  t.curl = c;
  t.on_response = &on_response;
  t.on_data = &on_data;
  // libcurl writes its detailed message here during the transfer; as a local it lives until Stream
  // returns.
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which it needs when several threads use
  // libcurl.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
  // A zero timeout sets no limit; a set one covers the whole transfer, redirects included.
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count()));
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (req.cert_info) curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  // GET never sends req.body. libcurl does not copy POSTFIELDS, so it reads req.body in place
  // until the transfer ends.
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  // On failure curl_slist_append leaves the old list intact, which headers still owns and frees;
  // on success release and reset keep a single owner of the grown list.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::New("libcurl: out of memory");
    headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // With tunnel false, plain http targets are sent to an http proxy without CONNECT.
  if (Error err = ApplyProxy(c, rule_, *target, false)) return err;

  curl_multi_add_handle(multi.get(), c);
  {
    // Cancellation wakes the poll below at once.
    auto reg = ctx.OnDone([m = multi.get()] { curl_multi_wakeup(m); });
    // Each round performs, then polls for at most 1000 ms. Socket activity or the OnDone wakeup
    // ends the poll early, and a done context breaks out even mid-transfer.
    int running = 1;
    while (running > 0) {
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        // The handle is detached on every path before the handles are freed.
        curl_multi_remove_handle(multi.get(), c);
        return Error::New(Str("libcurl: ", curl_multi_strerror(mc)));
      }
      if (running == 0 || ctx.Done()) break;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // The transfer's result stays CURLE_OK when the loop ended by cancellation before the transfer
  // finished.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), c);

  // Cancellation wins over any callback or libcurl error, so callers see the context's error.
  if (ctx.Done()) return ctx.Err();
  if (t.stop) return t.stop;
  // An https effective URL means the failure was not a refused redirect, so it falls through to
  // the plain libcurl error.
  if (result == CURLE_UNSUPPORTED_PROTOCOL && redirect_https_only) {
    // A refused redirect: the effective URL is where it pointed.
    char* where = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &where);
    if (where != nullptr && !std::string_view(where).starts_with("https:")) return insecure(where);
  }
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    // Timeouts wrap DeadlineExceeded, which sets them apart from other transfer failures.
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return errors::DeadlineExceeded().WrapAs("request timed out: " + detail);
    }
    return Error::New(detail);
  }
  if (Error err = t.deliverHead()) return err;  // an empty body never reached the writer
  return t.head;
}

}  // namespace larkspire::netx
