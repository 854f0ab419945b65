/*
 * Finds or starts the WebSocket test peer and drives its HTTP control interface. Peer::Get settles
 * on an address only once per process. It takes the address from LARKSPIRE_WS_PEER or, outside
 * Windows, spawns node on the peer script and reads the port from its first output line, then
 * load() fills PeerInfo from /ctl/info. Every control request goes through Peer::Call, which
 * throws on transport failures and on any status other than 200. A Session creates one scripted
 * server through /ctl/new and then polls its event list, counting consumed events so each Next
 * resumes where the previous one stopped.
 */
#include "ws/peer.h"

#include <cstdlib>
#include <mutex>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/process.h"

// posix_spawn is handed the parent's environment, so node sees the same PATH and variables as the
// tests.
extern char** environ;
#endif

namespace larkspire::ws::testing {

namespace {

// Next checks this only after each poll, and each poll may wait up to 1000 ms, so a wait can
// overrun it by about one poll.
constexpr Duration kEventGuard = std::chrono::seconds(20);

#ifndef _WIN32
// Starts the peer with node from PATH and returns the control address from its first line.
// Its standard input is a pipe that stays open for the life of this process, so the peer
// ends when the tests do.
Result<std::string> StartPeer() {
  const std::string node = larkspire::testing::FindProgram("node");
  if (node.empty()) return Error::New("node is not on PATH; the WebSocket peer needs it");
  const std::string script = larkspire::testing::SourceDir() + "/tests/peers/ws_peer.js";
  if (!std::filesystem::exists(script)) return Error::New("missing " + script);

  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of the child; the dup2 copies on descriptors 0 and 1 do
  // not carry the flag, so only those survive the spawn.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return Error::New("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is not redirected, so node's own messages reach the test output, which is what
  // the start-failure message below points to.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {node.c_str(), script.c_str(), nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, node.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return Error::New(Str("cannot start node: error ", rc));
  // in[1] stays open on purpose (see above).

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads until one full line has arrived; a poll that times out or is interrupted returns 0 or
  // less and just loops back to recheck the deadline.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("the WebSocket peer did not start within 60s");
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means every writer closed the pipe, which after the close of out[1] above can only be
    // the child.
    if (n <= 0) {
      return Error::New(
          "the WebSocket peer exited at start (its error is above; "
          "is the ws package installed in tests/peers?)");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  try {
    const json start = json::parse(line.substr(0, line.find('\n')));
    return Str("127.0.0.1:", start.at("port").get<int>());
  } catch (const std::exception& e) {
    return Error::New(Str("bad start line from the WebSocket peer: ", e.what()));
  }
}
#endif

}  // namespace

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

Peer* Peer::Get(std::string* why) {
  // These statics make the start attempt happen once: later calls get the same peer, or nullptr
  // and the same reason, without retrying.
  static std::once_flag once;
  static Peer* peer = nullptr;
  static std::string reason;
  std::call_once(once, [] {
    std::string address;
    // An empty variable counts as unset.
    if (const char* env = std::getenv("LARKSPIRE_WS_PEER"); env != nullptr && *env != '\0') {
      address = env;
    } else {
#ifdef _WIN32
      reason =
          "no WebSocket peer: set LARKSPIRE_WS_PEER to the host:port printed by "
          "tests/peers/ws_peer.js --serve";
      return;
#else
      auto started = StartPeer();
      if (!started) {
        reason = started.error().message();
        return;
      }
      address = *started;
#endif
    }
    // If load fails the object is deleted and peer stays nullptr, so every later Get reports the
    // same failure.
    auto* p = new Peer(address);
    if (auto err = p->load(); err) {
      reason = err.Wrap("WebSocket peer at " + address).message();
      delete p;
      return;
    }
    peer = p;
  });
  if (peer == nullptr && why != nullptr) *why = reason;
  return peer;
}

json Peer::Call(const std::string& method, const std::string& path, const json& body) {
  // One client serves all calls; answers are capped at 64 << 20, that is 67,108,864 bytes.
  static const netx::Client http = *netx::Client::New({});
  netx::Request req;
  req.method = method;
  req.url = Str("http://", address_, path);
  // A null body sends neither a body nor a Content-Type header.
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers = {{"Content-Type", "application/json"}};
  }
  auto resp = http.Do(Context::Background(), req, size_t{64} << 20);
  if (!resp) throw std::runtime_error(resp.error().message());
  if (resp->status != 200) {
    throw std::runtime_error(Str("peer answered ", resp->status, ": ", resp->body));
  }
  return json::parse(resp->body);
}

Error Peer::load() {
  try {
    const json j = Call("GET", "/ctl/info");
    // A missing or non-numeric key yields 0; for example, no "tlsPort" leaves tls_port at 0.
    const auto port = [&](const char* key) {
      return j.value(key, json()).is_number() ? j[key].get<int>() : 0;
    };
    info_.port = port("port");
    info_.tls_port = port("tlsPort");
    info_.http_proxy = port("httpProxy");
    info_.socks_proxy = port("socksProxy");
    info_.ca_pem = j.value("ca", "");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

// Fetches /ctl/info again on each call, so the log includes everything logged up to that moment.
std::string Peer::ProxyLog() { return Call("GET", "/ctl/info").value("proxyLog", ""); }

Session::Session(Peer& peer, const json& options) : peer_(peer) {
  // A null options value is sent as an empty object; at("id") throws if the answer has no id.
  id_ = peer_.Call("POST", "/ctl/new", options.is_null() ? json::object() : options).at("id");
}

std::string Session::URL() const {
  return Str("ws://127.0.0.1:", peer_.info().port, "/", id_, "/agent/v1");
}

std::string Session::TLSURL() const {
  return Str("wss://localhost:", peer_.info().tls_port, "/", id_, "/agent/v1");
}

void Session::Do(const json& action) { peer_.Call("POST", Str("/ctl/", id_, "/do"), action); }

json Session::All() { return peer_.Call("GET", Str("/ctl/", id_, "/events")); }

json Session::Next(const std::function<bool(const json&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + kEventGuard;
  for (;;) {
    // from=seen_ asks only for events not yet examined. seen_ counts skipped events as well as the
    // match, so with seen_ 3 and events 3, 4, 5 where 5 matches, it ends at 6. Any events after
    // the match in that batch are fetched again next time.
    const json events = peer_.Call("GET", Str("/ctl/", id_, "/events?from=", seen_, "&wait=1000"));
    for (const json& ev : events) {
      ++seen_;
      if (match(ev)) return ev;
    }
    // The deadline is tested after each batch, so at least one poll always happens.
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
  }
}

json Session::Next(const std::string& ev, int n) {
  // With n 0 any connection matches; an event without "n" reads as 0 and so never matches a
  // nonzero n.
  return Next(
      [&](const json& e) { return e.value("ev", "") == ev && (n == 0 || e.value("n", 0) == n); });
}

}  // namespace larkspire::ws::testing
