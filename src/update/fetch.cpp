/*
 * Downloads one URL into memory over a streaming HTTP client and refuses a body above a byte
 * limit. fetch hands Stream two callbacks. The head callback rejects any status but 200, and any
 * declared length over the limit. The data callback appends each chunk to a shared string until
 * the next chunk would pass the limit.
 */
#include "update/fetch.h"

#include "base/text.h"
#include "fetch/verified.h"

namespace larkspire::update {

namespace {

// The reason phrases of RFC 9110 for the statuses an update server or a proxy in front
// of it answers with; the client does not pass the server's own phrase on.
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A status with no phrase in the table is its number alone: 404 gives "404 Not Found", 299 gives
// "299".
std::string statusLine(long status) {
  const std::string_view reason = reasonPhrase(status);
  return reason.empty() ? std::to_string(status) : Str(status, " ", reason);
}

}  // namespace

Result<std::string> fetch(const Context& ctx, const netx::Client& http, const std::string& url,
                          int64_t limit) {
  // The declared-length check and the running check both return this error, so a too-long body Is
  // ErrTooLarge whichever check catches it.
  auto tooLong = [&] {
    return ::larkspire::fetch::ErrTooLarge().WrapAs(
        Str("GET ", url, ": more than ", limit, " bytes"));
  };
  std::string body;
  auto on_response = [&](const netx::Response& head) -> Error {
    if (head.status != 200) return Error::New(Str("GET ", url, ": ", statusLine(head.status)));
    // A declared length over the limit fails before any byte is read.
    if (head.content_length && *head.content_length > limit) return tooLong();
    return {};
  };
  auto on_data = [&](std::string_view chunk) -> Error {
    // The check comes before the append, so a body of exactly limit bytes passes. With limit 10
    // and 8 bytes held, a 2-byte chunk is kept and a 3-byte one fails.
    if (static_cast<int64_t>(body.size() + chunk.size()) > limit) return tooLong();
    body.append(chunk);
    return {};
  };
  auto response = http.Stream(ctx, netx::Request{"GET", url, {}, {}}, on_response, on_data);
  // On failure the partly filled body is dropped.
  if (!response) return response.error();
  return body;
}

}  // namespace larkspire::update
