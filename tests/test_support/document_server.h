// Documents on a loopback server as a download finds them: "/doc/<name>" with a declared
// length (404 for an unknown name), "/open/<name>" chunked without one, and
// "/stall/<name>" that sends the first half and then waits until the test releases it.
// More routes go on server().
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/sync.h"
#include "base/text.h"
#include "test_support/loopback_server.h"

namespace larkspire::testing {

// The digest a download of `data` is checked against: SHA-256, lower-case hexadecimal.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

class DocumentServer {
 public:
  DocumentServer() {
    auto& http = srv_.server();
    http.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get(R"(/doc/([\w.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = Get(req.matches[1]);
      if (!body) {
        res.status = 404;
        return;
      }
      res.set_content(*body, "application/octet-stream");
    });
    http.Get(R"(/open/([\w.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string body = Get(req.matches[1]).value_or("");
      res.set_chunked_content_provider(
          "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
            const size_t n = std::min<size_t>(body.size() - offset, 1 << 16);
            if (n == 0) {
              sink.done();
              return true;
            }
            return sink.write(body.data() + offset, n);
          });
    });
    http.Get(R"(/stall/([\w.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string body = Get(req.matches[1]).value_or("");
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t half = body.size() / 2;
                                 if (offset == 0) {
                                   sink.write(body.data(), half);
                                   stalled_.Fire();
                                   release_.Wait(Context::Background());
                                   return true;
                                 }
                                 return sink.write(body.data() + offset, body.size() - offset);
                               });
    });
  }
  // A handler still stalled would keep the server from stopping.
  ~DocumentServer() { release_.Fire(); }
  DocumentServer(const DocumentServer&) = delete;
  DocumentServer& operator=(const DocumentServer&) = delete;

  void Put(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    docs_[name] = std::move(body);
  }
  std::optional<std::string> Get(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = docs_.find(name);
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }

  // True once a "/stall" transfer has sent its first half; false if ctx ended first.
  bool WaitStalled(const Context& ctx) const { return stalled_.Wait(ctx); }
  // Lets every stalled transfer go on.
  void Release() { release_.Fire(); }

  // Requests of any path so far.
  int hits() const { return hits_.load(); }
  httplib::Server& server() { return srv_.server(); }
  int port() const { return srv_.port(); }
  std::string url(const std::string& path) const { return srv_.url(path); }

 private:
  mutable std::mutex mu_;  // guards docs_
  std::map<std::string, std::string> docs_;
  std::atomic<int> hits_{0};
  // Handlers wait on these on the server's threads, so they must outlive the server.
  Signal stalled_, release_;
  LoopbackServer srv_;
};

}  // namespace larkspire::testing
