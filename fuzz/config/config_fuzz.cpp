// Arbitrary bytes as config.json, and as the proxy URL that `install --proxy-url` writes
// into it. Whatever Decode accepts has a port in range; SetProxyURL's rewrite of an
// accepted file keeps every other setting and reads back the new proxy; and a proxy URL
// is either refused or written so that it reads back exactly as given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json_record.h"
#include "config/config.h"
#include "log/log.h"

namespace larkspire::config {
namespace {

constexpr char kDir[] = "/data";
constexpr char kProxy[] = "http://proxy.example.com:3128";

bool Same(const Config& a, const Config& b) {
  return a.DataDir == b.DataDir && a.APIOrigin == b.APIOrigin && a.LocalUIPort == b.LocalUIPort &&
         a.ProxyURL == b.ProxyURL && a.LogLevel == b.LogLevel;
}

void CheckFile(const std::string& text) {
  auto cfg = Decode(text, kDir);
  if (!cfg) return;
  if (cfg->LocalUIPort < 1024 || cfg->LocalUIPort > 65535) std::abort();
  auto rewritten = RewriteProxyURL(text, kProxy);
  if (!rewritten) {
    // Only a file that holds no object ("null") reads as defaults but cannot be edited.
    auto doc = jsonrec::Parse(text);
    if (!doc || doc->is_object()) std::abort();
    return;
  }
  auto back = Decode(*rewritten, kDir);
  if (!back) std::abort();
  Config want = *cfg;
  want.ProxyURL = kProxy;
  if (!Same(*back, want)) std::abort();
}

void CheckProxy(const std::string& url) {
  if (url.empty() || !netx::ProxyFunc(url, [](const char*) { return std::string(); })) return;
  auto written = RewriteProxyURL(std::nullopt, url);
  if (!written) std::abort();
  auto back = Decode(*written, kDir);
  if (!back || back->ProxyURL != url) std::abort();
}

}  // namespace
}  // namespace larkspire::config

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Out-of-range ports warn on the default log; keep the run's output to its findings.
  larkspire::log::SetDefault(std::make_shared<larkspire::log::Logger>(
      larkspire::log::StderrSink(), larkspire::log::Level::kError));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  larkspire::config::CheckFile(text);
  larkspire::config::CheckProxy(text);
  return 0;
}
