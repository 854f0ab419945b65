#include "netx/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/sync.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"
#ifndef _WIN32
#include "test_support/process.h"
#include "test_support/skip.h"
#endif

namespace larkspire::netx {
namespace {

using namespace std::chrono_literals;

using testing::LoopbackServer;

Client MakeClient(ClientOptions options = {}) {
  auto c = Client::New(std::move(options));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello document", "application/pdf");
    });
    srv_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    srv_.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
  }
  // Handlers wait on these on the server's threads, so they must outlive the server.
  Signal entered, release;
  LoopbackServer srv_;
};

TEST_F(HttpTest, GetsBodyStatusAndDeclaredLength) {
  auto res = MakeClient().Do(Context::Background(), {.url = srv_.url("/doc")}, 1 << 20);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello document");
  EXPECT_EQ(res->content_length, 14);
  EXPECT_EQ(res->content_type, "application/pdf");
}

TEST_F(HttpTest, PostsWithHeaders) {
  Request req{
      .method = "POST", .url = srv_.url("/echo"), .headers = {{"X-Test", "t"}}, .body = "b=1"};
  auto res = MakeClient().Do(Context::Background(), req, 1024);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "t:b=1");
}

TEST_F(HttpTest, BodyLimitIsEnforced) {
  auto res = MakeClient().Do(Context::Background(), {.url = srv_.url("/doc")}, 13);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrBodyTooLarge()));
  EXPECT_TRUE(MakeClient().Do(Context::Background(), {.url = srv_.url("/doc")}, 14));
}

TEST_F(HttpTest, FollowsAtMostTenRedirects) {
  auto ten = MakeClient().Do(Context::Background(), {.url = srv_.url("/hop/10")}, 1024);
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_FALSE(MakeClient().Do(Context::Background(), {.url = srv_.url("/hop/11")}, 1024));
}

TEST_F(HttpTest, CancellationAbortsAStalledTransferAtOnce) {
  srv_.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    entered.Fire();
    release.Wait(Context::Background());
    res.set_content("late", "text/plain");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    entered.Wait(Context::Background());
    c();
  });
  auto res = MakeClient().Do(ctx, {.url = srv_.url("/stall")}, 1024);
  canceller.join();
  release.Fire();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::Canceled())) << res.error().message();
}

TEST_F(HttpTest, OverallTimeLimitEndsTheRequest) {
  srv_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    release.Wait(Context::Background());
    res.set_content("late", "text/plain");
  });
  auto res =
      MakeClient({.timeout = 200ms}).Do(Context::Background(), {.url = srv_.url("/slow")}, 1024);
  release.Fire();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::DeadlineExceeded())) << res.error().message();
}

TEST_F(HttpTest, StreamStopsWhenACallbackFails) {
  const Error stop = Error::Sentinel("declared length too large");
  auto res = MakeClient().Stream(
      Context::Background(), {.url = srv_.url("/doc")},
      [&](const Response& head) { return head.content_length > 10 ? stop : Error(); },
      [](std::string_view) { return Error(); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(stop));
}

TEST(Http, RefusesOtherSchemesAndReportsConnectionErrors) {
  auto client = MakeClient();
  auto file = client.Do(Context::Background(), {.url = "file:///etc/passwd"}, 1024);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "unsupported protocol scheme \"file\"");
  EXPECT_FALSE(client.Do(Context::Background(), {.url = "http://127.0.0.1:1/"}, 1024));
}

#ifndef _WIN32
// The same request through real proxies on loopback. An explicit proxy carries even
// loopback destinations, which is what lets these run without a network.
class ProxyTest : public HttpTest {
 protected:
  // A tinyproxy that may CONNECT only to connect_port (by default the loopback server's);
  // its URL, or empty when it did not start (see ProxyLog()).
  std::string StartTinyproxy(int connect_port = 0) {
    const auto conf = dir_.path() / "tinyproxy.conf";
    // tinyproxy refuses "Port 0": it gets a port that was free, and another one if that
    // was taken before it could bind it.
    const int port = testing::StartOnFreePort(
        [&](int p) {
          std::ofstream(conf) << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "Allow 127.0.0.1\nConnectPort "
                              << (connect_port ? connect_port : srv_.port()) << "\n"
                              << "LogLevel Critical\n";
          return testing::ChildProcess({"tinyproxy", "-d", "-c", conf.string()}, log());
        },
        &proc_);
    if (port == 0) return "";
    return "http://127.0.0.1:" + std::to_string(port);
  }
  // A microsocks on a port of its choosing; its URL, or empty when it did not start.
  std::string StartSocks(const std::string& user = "", const std::string& pass = "") {
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    proc_ = testing::ChildProcess(args, log());
    const int port = testing::ListeningPort(proc_.pid());
    if (port == 0) return "";
    return "socks5://" + (user.empty() ? "" : user + ":" + pass + "@") +
           "127.0.0.1:" + std::to_string(port);
  }
  std::string log() const { return (dir_.path() / "proxy.log").string(); }
  std::string ProxyLog() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TempDir dir_;
  testing::ChildProcess proc_;
};

constexpr const char* kNoTinyproxy = "tinyproxy not installed (scripts/setup installs it)";

// An HTTPS server on loopback: openssl's s_server with a certificate for "localhost"
// from a CA made for the test. It serves doc.http, and "moved", a redirect to
// `redirect_to` (s_server -HTTP sends a file as the whole response, headers included).
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir, const std::string& redirect_to = "") {
    const std::string d = dir.string();
    std::ofstream(dir / "moved", std::ios::binary)
        << "HTTP/1.0 302 Found\r\nLocation: " << redirect_to << "\r\nContent-Length: 0\r\n\r\n";
    std::ofstream(dir / "doc.http", std::ios::binary)
        << "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nover TLS";
    const std::string make =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
        "-subj '/CN=Larkspire Test CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost' > ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 1 -extfile ext";
    if (std::system(("(" + make + ") >'" + d + "/openssl.log' 2>&1").c_str()) != 0) return;
    proc_ = testing::ChildProcess(
        {"sh", "-c",
         "cd '" + d +
             "' && exec openssl s_server -quiet -accept 0 -cert srv.pem -key srv.key -HTTP"},
        d + "/s_server.log");
    port_ = testing::ListeningPort(proc_.pid());
    ca_ = d + "/ca.pem";
  }
  bool up() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(const std::string& file = "doc.http") const {
    return "https://localhost:" + std::to_string(port_) + "/" + file;
  }
  const std::string& ca() const { return ca_; }

 private:
  testing::ChildProcess proc_;
  int port_ = 0;
  std::string ca_;
};

TEST_F(ProxyTest, HttpsWithATestCADirectAndThroughAProxy) {
  if (testing::FindProgram("openssl").empty()) LARKSPIRE_SKIP_OR_FAIL("openssl not installed");
  TlsServer tls(dir_.path());
  ASSERT_TRUE(tls.up()) << "the openssl test server did not start; see " << dir_.path();
  auto direct = MakeClient({.ca_file = tls.ca()})
                    .Do(Context::Background(), {.url = tls.url(), .cert_info = true}, 1024);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "over TLS");
  // What the diagnosis shows of the service's certificate.
  EXPECT_NE(direct->cert_subject.find("localhost"), std::string::npos) << direct->cert_subject;
  EXPECT_FALSE(direct->cert_expiry.empty());
  // Without the test CA the server is not trusted.
  EXPECT_FALSE(MakeClient().Do(Context::Background(), {.url = tls.url()}, 1024));

  if (testing::FindProgram("tinyproxy").empty()) LARKSPIRE_SKIP_OR_FAIL(kNoTinyproxy);
  const std::string proxy = StartTinyproxy(tls.port());
  ASSERT_FALSE(proxy.empty()) << "tinyproxy did not start: " << ProxyLog();
  auto tunneled = MakeClient({.proxy_url = proxy, .ca_file = tls.ca()})
                      .Do(Context::Background(), {.url = tls.url()}, 1024);
  ASSERT_TRUE(tunneled) << tunneled.error().message();
  EXPECT_EQ(tunneled->body, "over TLS");
}

// A redirect from https to plain http is never followed, and a client made for https only
// refuses plain http outright and any redirect to it; both name the URL refused.
TEST_F(ProxyTest, NoRedirectDropsFromHttpsToHttp) {
  if (testing::FindProgram("openssl").empty()) LARKSPIRE_SKIP_OR_FAIL("openssl not installed");
  const std::string plain = srv_.url("/doc");
  TlsServer tls(dir_.path(), plain);
  ASSERT_TRUE(tls.up()) << "the openssl test server did not start; see " << dir_.path();
  const std::string refused = plain + " refused: only https is allowed";
  for (bool https_only : {false, true}) {
    SCOPED_TRACE(https_only ? "https only" : "the shared client");
    const Client client = MakeClient({.ca_file = tls.ca(), .https_only = https_only});
    auto moved = client.Do(Context::Background(), {.url = tls.url("moved")}, 1024);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Is(ErrInsecureURL()));
    EXPECT_EQ(moved.error().message(), refused);
    auto direct = client.Do(Context::Background(), {.url = plain}, 1024);
    EXPECT_EQ(static_cast<bool>(direct), !https_only);
    if (https_only) {
      EXPECT_EQ(direct.error().message(), refused);
    }
  }
  // From plain http a redirect may still go to http (a development service).
  auto hops = MakeClient().Do(Context::Background(), {.url = srv_.url("/hop/2")}, 1024);
  ASSERT_TRUE(hops) << hops.error().message();
}

TEST_F(ProxyTest, HttpProxy) {
  if (testing::FindProgram("tinyproxy").empty()) LARKSPIRE_SKIP_OR_FAIL(kNoTinyproxy);
  const std::string proxy = StartTinyproxy();
  ASSERT_FALSE(proxy.empty()) << "tinyproxy did not start: " << ProxyLog();
  std::atomic<int> hits = 0;
  srv_.server().Get("/via", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("proxied", "text/plain");
  });
  auto res =
      MakeClient({.proxy_url = proxy}).Do(Context::Background(), {.url = srv_.url("/via")}, 1024);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "proxied");
  EXPECT_EQ(hits, 1);
}

TEST_F(ProxyTest, Socks5ProxyWithCredentials) {
  if (testing::FindProgram("microsocks").empty()) {
    LARKSPIRE_SKIP_OR_FAIL("microsocks not installed (scripts/setup installs it)");
  }
  const std::string proxy = StartSocks("agent", "p@ss");
  ASSERT_FALSE(proxy.empty()) << "microsocks did not start: " << ProxyLog();
  auto res =
      MakeClient({.proxy_url = "socks5://agent:p%40ss@" + proxy.substr(proxy.rfind('@') + 1)})
          .Do(Context::Background(), {.url = srv_.url("/doc")}, 1024);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "hello document");
  auto wrong =
      MakeClient({.proxy_url = "socks5://agent:nope@" + proxy.substr(proxy.rfind('@') + 1)})
          .Do(Context::Background(), {.url = srv_.url("/doc")}, 1024);
  EXPECT_FALSE(wrong);
}
#endif

}  // namespace
}  // namespace larkspire::netx
