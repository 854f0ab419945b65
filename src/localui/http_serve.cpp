#include "localui/http_serve.h"

#include <algorithm>
#include <list>
#include <memory>
#include <string>

#include "base/text.h"
#include "localui/http_head.h"

namespace larkspire::localui {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// After an answer that ends the connection while the client may still be sending, the
// rest is read and dropped for a moment so that closing does not reset the connection
// and destroy the answer in flight.
constexpr auto kLingerLimit = 2s;
constexpr size_t kLingerBytes = 256 * 1024;
// When accepting fails (no descriptors left), the listener is left alone this long
// instead of waking again at once.
constexpr auto kAcceptPause = 100ms;
constexpr size_t kReadChunk = 16 * 1024;

enum class Phase { kIdle, kHead, kBody, kWrite, kLinger };

struct Conn {
  net::Sock sock = net::kNoSock;
  Phase phase = Phase::kHead;
  Steady::time_point since;     // when it began to wait for its current request to complete
  Steady::time_point deadline;  // of the current phase
  bool dead = false;

  std::string in;  // received and not yet consumed
  HeadScanner scan;
  Head head;
  size_t body_left = 0;  // announced body bytes not yet received
  std::string body;
  bool close_after = false;
  size_t lingered = 0;

  std::string out;
  size_t sent = 0;
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string serialize(const Response& r, bool head_only, bool close) {
  std::string out = Str("HTTP/1.1 ", r.status, " ", reason(r.status), "\r\n");
  for (const auto& [name, value] : r.headers) out += Str(name, ": ", value, "\r\n");
  const bool no_body = r.status == 204 || r.status == 304 || r.status < 200;
  if (!r.content_type.empty()) out += Str("Content-Type: ", r.content_type, "\r\n");
  if (!no_body) out += Str("Content-Length: ", r.body.size(), "\r\n");
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!no_body && !head_only) out += r.body;
  return out;
}

// Content-Length as the head gives it: nullopt when it is malformed or ambiguous.
std::optional<size_t> contentLength(const Head& head) {
  std::optional<size_t> length;
  for (std::string_view v : head.All("Content-Length")) {
    if (v.empty() || v.size() > 15 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const size_t n = std::stoull(std::string(v));
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length.value_or(0);
}

bool keepAlive(const Head& head) {
  bool close = head.minor == 0, keep = false;
  for (std::string_view v : head.All("Connection")) {
    for (std::string_view rest = v; !rest.empty();) {
      const size_t comma = rest.find(',');
      const std::string_view option = TrimSpace(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      if (EqualFold(option, "close")) close = true, keep = false;
      if (EqualFold(option, "keep-alive") && head.minor == 0) keep = true;
    }
  }
  return !close || keep;
}

class Loop {
 public:
  Loop(const Context& ctx, net::Sock listening, const Handler& handler)
      : ctx_(ctx), listening_(listening), handler_(handler) {}
  ~Loop() {
    for (auto& c : conns_) net::Close(c->sock);
  }

  Error Run();

 private:
  void accept(Steady::time_point now);
  void readable(Conn& c, Steady::time_point now);
  void pump(Conn& c, Steady::time_point now);
  void advance(Conn& c, Steady::time_point now);
  bool write(Conn& c, Steady::time_point now);
  void dispatch(Conn& c, Steady::time_point now);
  void answer(Conn& c, const Response& r, bool head_only, Steady::time_point now);
  void fail(Conn& c, int status, Steady::time_point now);
  void finish(Conn& c);
  void close(Conn& c);

  const Context& ctx_;
  const net::Sock listening_;
  const Handler& handler_;
  net::Waker waker_;
  std::list<std::unique_ptr<Conn>> conns_;
  Steady::time_point accept_paused_until_{};
};

Error Loop::Run() {
  if (Error err = waker_.Status()) return err;
  auto stop = ctx_.OnDone([this] { waker_.Wake(); });
  std::vector<net::PollItem> items;
  while (!ctx_.Done()) {
    auto now = Steady::now();
    const bool accepting = now >= accept_paused_until_;
    items.clear();
    items.push_back({.sock = waker_.ReadEnd(), .want_read = true});
    // Left out while accepting pauses (a negative socket is skipped by the wait).
    items.push_back({.sock = accepting ? listening_ : net::kNoSock, .want_read = accepting});
    std::optional<Steady::time_point> next;
    if (!accepting) next = accept_paused_until_;
    for (auto& c : conns_) {
      const bool writing = c->phase == Phase::kWrite;
      items.push_back({.sock = c->sock, .want_read = !writing, .want_write = writing});
      next = next ? std::min(*next, c->deadline) : c->deadline;
    }
    int timeout = -1;
    if (next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 24 * 3600 * 1000));
    }
    if (Error err = net::Poll(items, timeout)) return err;
    if (items[0].readable) waker_.Drain();
    if (ctx_.Done()) break;
    if (items[1].failed) return Error::New("accepting connections failed");

    now = Steady::now();
    size_t i = 2;
    for (auto& c : conns_) {
      const net::PollItem& item = items[i++];
      if (item.failed && c->phase != Phase::kLinger) {
        close(*c);
      } else if (item.writable) {
        pump(*c, now);
      } else if (item.readable || item.failed) {
        readable(*c, now);
      }
    }
    if (items[1].readable) accept(now);
    for (auto& c : conns_) {
      if (!c->dead && now >= c->deadline) close(*c);
    }
    conns_.remove_if([](const auto& c) { return c->dead; });
  }
  return {};
}

void Loop::accept(Steady::time_point now) {
  for (size_t n = 0; n < kMaxAcceptsPerWake; ++n) {
    bool failed = false;
    const net::Sock s = net::Accept(listening_, &failed);
    if (failed) accept_paused_until_ = now + kAcceptPause;
    if (s == net::kNoSock) return;
    size_t live = 0;
    Conn* oldest = nullptr;
    for (auto& c : conns_) {
      if (c->dead) continue;
      ++live;
      if (oldest == nullptr || c->since < oldest->since) oldest = c.get();
    }
    if (live >= kMaxConnections && oldest != nullptr) close(*oldest);
    auto c = std::make_unique<Conn>();
    c->sock = s;
    c->since = now;
    c->deadline = now + kHeadDeadline;
    conns_.push_back(std::move(c));
  }
}

void Loop::readable(Conn& c, Steady::time_point now) {
  char buf[kReadChunk];
  size_t room = sizeof buf;
  if (c.phase == Phase::kIdle || c.phase == Phase::kHead) {
    // One byte past the head's bound lets the scanner see it crossed.
    room = std::min(room, kMaxHeadBytes + 1 - std::min(c.in.size(), kMaxHeadBytes));
  } else if (c.phase == Phase::kBody) {
    // Never past this request's body: what follows is read under the next head's bounds.
    room = std::min(room, c.body_left - std::min(c.body_left, c.in.size()));
  }
  if (room == 0) return;
  const long n = net::Recv(c.sock, buf, room);
  if (n < 0) return close(c);
  if (n == 0) return;
  if (c.phase == Phase::kLinger) {
    c.lingered += static_cast<size_t>(n);
    if (c.lingered > kLingerBytes) close(c);
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  pump(c, now);
}

// Answers every request that the buffered bytes complete, one after another (a client
// may send several at once), until one needs more bytes or its answer cannot all go out.
void Loop::pump(Conn& c, Steady::time_point now) {
  while (!c.dead) {
    if (c.phase == Phase::kWrite) {
      if (!write(c, now)) return;
    } else if (c.phase == Phase::kLinger) {
      return;
    } else {
      advance(c, now);
      if (c.phase != Phase::kWrite) return;
    }
  }
}

void Loop::advance(Conn& c, Steady::time_point now) {
  for (;;) {
    switch (c.phase) {
      case Phase::kIdle:
        if (c.in.empty()) return;
        c.phase = Phase::kHead;
        c.deadline = now + kHeadDeadline;
        break;
      case Phase::kHead: {
        const auto state = c.scan.Scan(c.in);
        if (state == HeadScanner::State::kMore) return;
        if (state == HeadScanner::State::kFail) return fail(c, c.scan.Status(), now);
        int status = 400;
        auto head = ParseHead(std::string_view(c.in).substr(0, c.scan.HeadEnd()), &status);
        c.in.erase(0, c.scan.HeadEnd());
        if (!head) return fail(c, status, now);
        c.head = std::move(*head);
        const auto hosts = c.head.All("Host");
        if (hosts.size() > 1 || (hosts.empty() && c.head.minor == 1)) return fail(c, 400, now);
        // Chunked request bodies are refused: the page never sends one, and a body
        // without a length could not be skipped safely.
        if (c.head.First("Transfer-Encoding")) return fail(c, 501, now);
        const auto length = contentLength(c.head);
        if (!length) return fail(c, 400, now);
        c.close_after = !keepAlive(c.head);
        c.body_left = *length;
        c.phase = Phase::kBody;
        c.deadline = now + kBodyDeadline;
        break;
      }
      case Phase::kBody: {
        const size_t take = std::min(c.in.size(), c.body_left);
        c.body.append(c.in, 0, std::min(take, kMaxBodyKept - c.body.size()));
        c.in.erase(0, take);
        c.body_left -= take;
        if (c.body_left > 0 && c.body.size() < kMaxBodyKept) return;
        // A body longer than is kept is answered without reading its rest, which
        // must then never be taken for a request: the connection ends.
        if (c.body_left > 0) c.close_after = true;
        return dispatch(c, now);
      }
      case Phase::kWrite:
      case Phase::kLinger: return;
    }
  }
}

void Loop::dispatch(Conn& c, Steady::time_point now) {
  Request req;
  req.method = c.head.method;
  const std::string_view target = c.head.target;
  const size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  req.path = PercentDecode(req.raw_path, false);
  if (q != std::string_view::npos) req.t = QueryValue(target.substr(q + 1), "t");
  if (auto host = c.head.First("Host")) req.host = *host;
  for (std::string_view v : c.head.All("Cookie")) req.cookie_headers.emplace_back(v);
  if (auto origin = c.head.First("Origin")) req.origin = std::string(*origin);
  if (auto session = c.head.First(kSessionHeader)) req.session = std::string(*session);
  req.body = [&c](size_t limit) { return c.body.substr(0, limit); };
  answer(c, handler_(req), req.method == "HEAD", now);
}

void Loop::answer(Conn& c, const Response& r, bool head_only, Steady::time_point now) {
  c.out = serialize(r, head_only, c.close_after);
  c.sent = 0;
  c.phase = Phase::kWrite;
  c.deadline = now + kWriteDeadline;
}

void Loop::fail(Conn& c, int status, Steady::time_point now) {
  c.close_after = true;
  answer(c, Response::Text(status, reason(status)), false, now);
}

// False while the answer has not all gone out.
bool Loop::write(Conn& c, Steady::time_point now) {
  while (c.sent < c.out.size()) {
    const long n = net::Send(c.sock, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n < 0) {
      close(c);
      return false;
    }
    if (n == 0) return false;
    c.sent += static_cast<size_t>(n);
  }
  if (c.close_after) {
    net::ShutdownWrite(c.sock);
    c.phase = Phase::kLinger;
    c.deadline = now + kLingerLimit;
    c.in.clear();
    c.in.shrink_to_fit();
    c.body.clear();
    c.body.shrink_to_fit();
    c.out.clear();
    c.out.shrink_to_fit();
    return false;
  }
  // The request is complete; the connection waits for the next one.
  c.phase = Phase::kIdle;
  c.since = now;
  c.deadline = now + kIdleLimit;
  c.out.clear();
  c.body.clear();
  c.head = Head();
  c.scan = HeadScanner();
  return true;
}

void Loop::close(Conn& c) {
  if (c.dead) return;
  net::Close(c.sock);
  c.sock = net::kNoSock;
  c.dead = true;
}

}  // namespace

Error ServeHTTP(const Context& ctx, net::Sock listening, const Handler& handler) {
  Loop loop(ctx, listening, handler);
  return loop.Run();
}

}  // namespace larkspire::localui
