/*
 * Tests Verified, which downloads a URL from a local document server into a new file in a given
 * folder and checks it against a SHA-256 digest. Each test builds a Download with Doc, which
 * stores the body on the server and records any file Verified reports it could not remove, then
 * runs it with the fixture's client and fake clock. The cases cover the file's name and
 * permissions, failures that leave the folder empty with messages that omit the URL, the size
 * limit, and stalled transfers ended by the clock, by cancellation, or with a file that cannot be
 * removed.
 */
#include "fetch/verified.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "test_support/document_server.h"
#include "test_support/eventually.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"

namespace larkspire::fetch {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Sha256Hex;

class VerifiedTest : public ::testing::Test {
 protected:
  VerifiedTest() {
    auto& http = srv_.server();
    // Declares 1000 bytes, sends 500 and hangs up.
    http.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      // The provider returns false after one write, which ends the response short of the 1000
      // bytes it declared.
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 const std::string half(500, 'x');
                                 sink.write(half.data(), half.size());
                                 return false;
                               });
    });
    // Sends the client on to an address it must not follow.
    http.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/doc?sig=s3cr3t");
    });
  }

  // A download of the document served at /doc/<name>, with its true digest.
  Download Doc(const std::string& name, std::string body, int64_t max_bytes = 1000) {
    srv_.Put(name, body);
    // Every URL carries sig=s3cr3t so the tests can check that no error message repeats it.
    return {.url = srv_.url("/doc/" + name + "?sig=s3cr3t"),
            .sha256 = Sha256Hex(body),
            .max_bytes = max_bytes,
            .limit = 5min,
            .dir = dir_.path(),
            .prefix = "doc-" + name + "-",
            .not_removed = [this](const fs::path& file, const Error&) {
              // Receives a file Verified could not delete; the tests compare this list against
              // nothing, or against exactly one path.
              not_removed_.push_back(file);
            }};
  }

  Result<fs::path> Fetch(const Download& d, const Context& ctx = Context::Background()) {
    return Verified(ctx, client_, clock_, d);
  }

  // Starts a download of /stall on its own thread and returns once half of it is written.
  std::thread StartStalled(const Context& ctx, Result<fs::path>* result) {
    Download d = Doc("stall", std::string(1000, 's'));
    d.url = srv_.url("/stall/stall?sig=s3cr3t");
    std::thread t([this, ctx, d, result] { *result = Fetch(d, ctx); });
    // This wait runs on the real clock for up to 20s, because clock_ moves only when a test
    // advances it.
    auto [limit, stop] = WithTimeout(Context::Background(), 20s);
    EXPECT_TRUE(srv_.WaitStalled(limit));
    // One file in the folder shows that Verified has created its output before the test acts on
    // it.
    EXPECT_TRUE(Eventually([&] { return FileNames(dir_.path()).size() == 1; }));
    return t;
  }

  TempDir dir_;
  FakeClock clock_;
  netx::Client client_ = *netx::Client::New({});
  std::vector<fs::path> not_removed_;
  testing::DocumentServer srv_;
};

TEST_F(VerifiedTest, WritesTheDocumentToANewPrivateFile) {
  const std::string body = "%PDF-1.7 document bytes";
  Download d = Doc("a", body);
  // Upper-casing the expected digest checks that the comparison ignores the case of hex letters.
  for (char& c : d.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = Fetch(d);  // the digest in upper case matches
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->parent_path(), dir_.path());
  const std::string name = PathString(path->filename());
  EXPECT_TRUE(name.starts_with("doc-a-")) << name;
  // The name is the six-character prefix "doc-a-" followed only by digits.
  EXPECT_EQ(name.find_first_not_of("0123456789", 6), std::string::npos) << name;
  EXPECT_EQ(ReadFile(*path).value(), body);
#ifndef _WIN32
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The same download again gets a file of its own.
  auto again = Fetch(d);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(*again, *path);
}

TEST_F(VerifiedTest, FailuresLeaveNoFileBehind) {
  const struct {
    std::string name;
    std::function<void(Download&)> change;
    std::string message;
  } cases[] = {
      {"wrong digest", [](Download& d) { d.sha256 = std::string(64, 'a'); }, "sha256 mismatch"},
      {"status", [this](Download& d) { d.url = srv_.url("/doc/none?sig=s3cr3t"); }, "HTTP 404"},
      {"malformed URL", [](Download& d) { d.url = "http://127.0.0.1/%zz?sig=s3cr3t"; },
       "invalid download URL"},
      {"no folder", [this](Download& d) { d.dir = dir_.path() / "gone"; },
       "temp dir unavailable: open "},
  };
  // Each case changes one field of a valid download: a wrong digest, a name the server holds
  // nothing under, an invalid percent escape, or a folder that does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d = Doc("doc", "body");
    c.change(d);
    auto path = Fetch(d);
    ASSERT_FALSE(path);
    // Only the start of each message is fixed, and no part of the whole message may contain the
    // sig value.
    EXPECT_TRUE(path.error().message().starts_with(c.message)) << path.error().message();
    EXPECT_EQ(path.error().message().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{});
  }
  auto mismatch = Fetch([&] {
    Download d = Doc("doc", "body");
    d.sha256 = Sha256Hex("other");
    return d;
  }());
  // The error must be recognisable as ErrDigestMismatch, not merely carry the matching text.
  EXPECT_TRUE(mismatch.error().Is(ErrDigestMismatch()));
}

// The limit holds on the declared length (before any file exists) and on the bytes read,
// one byte past it stopping the copy.
TEST_F(VerifiedTest, SizeLimitHoldsOnTheDeclaredLengthAndOnTheBytesRead) {
  constexpr int64_t kMiB = 1024 * 1024;
  const struct {
    std::string name;
    int64_t size, max_bytes;
    bool declared;
    std::string message;  // empty: fetched
  } cases[] = {
      {"at-limit-declared", 1000, 1000, true, ""},
      {"at-limit-open", 1000, 1000, false, ""},
      {"over-declared", 1001, 1000, true, "file is larger than 1000 bytes"},
      {"over-open", 1001, 1000, false, "file is larger than 1000 bytes"},
      {"over-mib", kMiB + 1, kMiB, false, "file is larger than 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d = Doc(c.name, std::string(static_cast<size_t>(c.size), 'x'), c.max_bytes);
    // An undeclared case fetches the same name through /open/ instead, so only the count of bytes
    // read can trip the limit.
    if (!c.declared) d.url = srv_.url("/open/" + c.name);
    auto path = Fetch(d);
    if (c.message.empty()) {
      ASSERT_TRUE(path) << path.error().message();
      // At exactly the limit the fetch succeeds with every byte. The file is removed so that the
      // empty-folder check below still holds.
      EXPECT_EQ(fs::file_size(*path), static_cast<uintmax_t>(c.size));
      fs::remove(*path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), c.message);
      EXPECT_TRUE(path.error().Is(ErrTooLarge()));
    }
    EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{});
  }
}

TEST_F(VerifiedTest, TransferFailuresNameTheOperationNotTheAddress) {
  int closed_port = 0;
  {
    testing::LoopbackServer gone;
    // The server is destroyed at the end of this block, so the connection to its port fails.
    closed_port = gone.port();
  }
  const std::string refused = Str("http://127.0.0.1:", closed_port, "/doc/x?sig=s3cr3t");
  for (const std::string& url :
       {refused, srv_.url("/drop?sig=s3cr3t"), srv_.url("/elsewhere?sig=s3cr3t")}) {
    SCOPED_TRACE(url);
    Download d = Doc("doc", "body");
    d.url = url;
    auto path = Fetch(d);
    ASSERT_FALSE(path);
    const std::string message = path.error().message();
    // Each failure names only the operation, "Get: ", with no part of the path or query.
    EXPECT_TRUE(message.starts_with("Get: ")) << message;
    for (const char* secret : {"s3cr3t", "/doc", "/drop", "/elsewhere"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
    EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{});
  }
}

// A download ends half-way when its time limit passes on the injected clock or when its
// context ends, and takes its file with it.
TEST_F(VerifiedTest, TimeLimitRunsOnTheInjectedClock) {
  Result<fs::path> result = Error::New("not run");
  std::thread t = StartStalled(Context::Background(), &result);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the limit is armed
  clock_.Advance(5min - 1ms);
  // One millisecond short of 5min the limit is still waiting; the next millisecond ends it.
  EXPECT_EQ(clock_.Sleepers(), 1);
  clock_.Advance(1ms);
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(errors::DeadlineExceeded())) << result.error().message();
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{});
  // The empty list shows that Verified removed the partial file itself rather than handing it
  // back.
  EXPECT_EQ(not_removed_, std::vector<fs::path>{});
}

TEST_F(VerifiedTest, CancellationEndsTheTransfer) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<fs::path> result = Error::New("not run");
  std::thread t = StartStalled(ctx, &result);
  cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(errors::Canceled())) << result.error().message();
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{});
  EXPECT_EQ(not_removed_, std::vector<fs::path>{});
}

#ifndef _WIN32
// A file that cannot be removed is handed to the caller, which alone can say whose it is.
TEST_F(VerifiedTest, AFileThatCannotBeRemovedIsReported) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<fs::path> result = Error::New("not run");
  std::thread t = StartStalled(ctx, &result);
  // Something else now holds the name, and removing it fails.
  const fs::path file = dir_.path() / FileNames(dir_.path()).at(0);
  fs::remove(file);
  // Replacing the file with a directory that has a child makes removing the name fail.
  fs::create_directories(file / "inside");
  cancel();
  t.join();
  ASSERT_FALSE(result);
  // The path handed back is the very name Verified created.
  EXPECT_EQ(not_removed_, std::vector<fs::path>{file});
}
#endif

}  // namespace
}  // namespace larkspire::fetch
