// The Node WebSocket peer (tests/peers/ws_peer.js) as the socket tests see it: started
// once per test program on Linux, or reached at LARKSPIRE_WS_PEER (host:port) when some
// other program started it (the Windows tests under Wine), and scripted per test session.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/context.h"
#include "netx/http.h"

namespace larkspire::ws::testing {

using nlohmann::json;

struct PeerInfo {
  int port = 0;
  int tls_port = 0;     // 0 without openssl
  int http_proxy = 0;   // tinyproxy, 0 when missing
  int socks_proxy = 0;  // microsocks, 0 when missing
  std::string ca_pem;   // the test CA of the wss port
};

class Peer {
 public:
  // The shared peer, or nullptr with the reason to skip (or fail) in *why.
  static Peer* Get(std::string* why);

  const PeerInfo& info() const { return info_; }

  // The text both proxies have logged so far.
  std::string ProxyLog();

  // GET or POST on the control interface; the answer's JSON.
  json Call(const std::string& method, const std::string& path, const json& body = nullptr);

 private:
  explicit Peer(std::string address) : address_(std::move(address)) {}
  Error load();

  std::string address_;  // host:port of the control interface
  PeerInfo info_;
};

// True when this Windows program runs under Wine rather than Windows.
bool UnderWine();

// One scripted server behind one URL path; see ws_peer.js for options and actions.
class Session {
 public:
  Session(Peer& peer, const json& options);

  std::string URL() const;     // ws://127.0.0.1:port/<id>/agent/v1
  std::string TLSURL() const;  // wss://localhost:tls_port/<id>/agent/v1
  const std::string& id() const { return id_; }

  // An action on the newest connection.
  void Do(const json& action);

  // Waits (up to 20 s of real time, as a guard against hangs) for the next event that
  // matches, looking only at events after those already returned; a null event when none
  // came.
  json Next(const std::function<bool(const json&)>& match);
  // The next event of kind `ev` (and of connection n when n > 0).
  json Next(const std::string& ev, int n = 0);

  // Every event so far.
  json All();

 private:
  Peer& peer_;
  std::string id_;
  size_t seen_ = 0;
};

}  // namespace larkspire::ws::testing
