/*
 * Checks the limited HTTP GET that the updater uses for manifests and signatures against a
 * loopback server. The fixture registers a few routes: `/size/N` (an N-byte body with a declared
 * length), `/chunked/N` (N bytes with no declared length), a 404 with a body and a 418 without
 * one. Each test calls `fetch` through `get` with a byte limit and compares either the body or the
 * exact error message. Transport failures and cancellation are checked by calling `fetch` directly
 * on a closed port and on a cancelled context.
 */
#include "update/fetch.h"

#include <gtest/gtest.h>

#include "fetch/verified.h"
#include "test_support/loopback_server.h"
#include "update/manifest.h"

namespace larkspire::update {
namespace {

// `client_` is an optional because `netx::Client::New` returns a result; it is filled only after
// SetUp has asserted success.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = netx::Client::New({});
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
    // The body length comes from the path, so `/size/1048577` sends one byte more than
    // `kMaxManifestBytes` allows.
    server_.server().Get("/size/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
    });
    // No declared length: the limit holds on the bytes that arrive.
    server_.server().Get("/chunked/(\\d+)", [](const httplib::Request& req,
                                               httplib::Response& res) {
      const size_t n = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/json", [n](size_t, httplib::DataSink& sink) {
        // The body goes out in two writes that add up to exactly n, for example n = 5 sends 3 then
        // 2, so the limit must be enforced across writes.
        const std::string half((n + 1) / 2, 'x');
        sink.write(half.data(), half.size());
        sink.write(half.data(), n - half.size());
        sink.done();
        return true;
      });
    });
    server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    // No body and no reason phrase are set here, so the expected message below ends in the bare
    // code.
    server_.server().Get("/teapot",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  }

  // All routes are fetched with the background context; only the status test builds its own
  // context or URL.
  Result<std::string> get(const std::string& path, int64_t limit) {
    return fetch(Context::Background(), *client_, server_.url(path), limit);
  }

  testing::LoopbackServer server_;
  std::optional<netx::Client> client_;
};

// Both routes are checked at the limit and one byte over, so a declared length and a streamed body
// are held to the same bound.
TEST_F(Fetch, ReadsUpToTheLimitAndNoFurther) {
  for (const char* kind : {"/size/", "/chunked/"}) {
    const std::string at_limit = kind + std::to_string(kMaxManifestBytes);
    auto body = get(at_limit, kMaxManifestBytes);
    ASSERT_TRUE(body) << kind << body.error().message();
    EXPECT_EQ(body->size(), static_cast<size_t>(kMaxManifestBytes));

    const std::string over = kind + std::to_string(kMaxManifestBytes + 1);
    auto refused = get(over, kMaxManifestBytes);
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().message(), "GET " + server_.url(over) + ": more than 1048576 bytes");
    // The refusal must also match `fetch::ErrTooLarge`, so callers can test the kind of error and
    // not only its text.
    EXPECT_TRUE(refused.error().Is(::larkspire::fetch::ErrTooLarge()));
  }
  // A zero-length body is a success with an empty string, not an error.
  auto empty = get("/size/0", kMaxSignatureBytes);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(Fetch, StatusOtherThan200AndTransportErrors) {
  auto missing = get("/missing", kMaxSignatureBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GET " + server_.url("/missing") + ": 404 Not Found");
  auto teapot = get("/teapot", kMaxSignatureBytes);
  ASSERT_FALSE(teapot);
  // For 418 the message is only the number, while 404 also carries its reason phrase.
  EXPECT_EQ(teapot.error().message(), "GET " + server_.url("/teapot") + ": 418");

  // Nothing listens on a port the server held a moment ago: the client's error, unchanged.
  std::string closed;
  {
    // The server is destroyed at the end of this block, so its URL points at a port that no longer
    // listens.
    testing::LoopbackServer gone;
    closed = gone.url("/latest.json");
  }
  auto refused = fetch(Context::Background(), *client_, closed, kMaxSignatureBytes);
  ASSERT_FALSE(refused);
  // A transport error must be returned without the "GET <url>: " prefix that status and size
  // errors carry.
  EXPECT_EQ(refused.error().message().find("GET "), std::string::npos) << refused.error().message();

  // The context is cancelled before the call, so `fetch` must report `errors::Canceled` and not a
  // transport error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = fetch(ctx, *client_, server_.url("/size/1"), kMaxSignatureBytes);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(errors::Canceled()));
}

}  // namespace
}  // namespace larkspire::update
