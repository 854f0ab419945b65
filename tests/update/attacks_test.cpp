// What a hostile or broken update server can try, against the real updater and installer
// over HTTPS (the development service's update listener with a certificate authority made
// for the run): each attempt is refused with its own message, and the executable, its
// backup and the update target stay as they were.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "test_support/eventually.h"
#include "test_support/process.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"
#include "update/apply.h"
#include "update/minisign_tool.h"
#include "update/test_values.h"
#include "update/updater.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPlatform = std::string(buildinfo::kOS) + "-amd64";

// The development service with an update listener for `root`; its origin, or empty.
class UpdateServer {
 public:
  UpdateServer(const fs::path& work, const fs::path& root, const fs::path& tls_dir) {
    const std::string script = testing::SourceDir() + "/tools/devservice/devservice.js";
    if (testing::FindProgram("node").empty() ||
        !fs::exists(testing::SourceDir() + "/tools/devservice/node_modules")) {
      return;
    }
    const std::string out = PathString(work / ("devservice-" + HexToken(4) + ".out"));
    std::vector<std::string> argv = {"node", script, "--updates", PathString(root)};
    if (!tls_dir.empty()) {
      argv.insert(argv.end(), {"--updates-cert", PathString(tls_dir / "server.pem"),
                               "--updates-key", PathString(tls_dir / "server.key")});
    }
    proc_ = testing::ChildProcess(argv, out);
    testing::Eventually([&] {
      std::ifstream in(out);
      std::string line;
      if (!std::getline(in, line)) return false;
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("updatesOrigin")) origin_ = j["updatesOrigin"];
      return true;
    });
  }
  const std::string& origin() const { return origin_; }

 private:
  testing::ChildProcess proc_;
  std::string origin_;
};

// A signature file with one of its lines changed.
std::string withLine(const std::string& sig, int index,
                     const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> lines;
  std::istringstream in(sig);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines[index] = edit(lines[index]);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The same signature naming another key id.
std::string otherKeyID(const std::string& sig) {
  return withLine(sig, 1, [](std::string b64) {
    std::string bin(b64.size(), '\0');
    size_t n = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(),
                      b64.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bin.resize(n);
    bin[2] = static_cast<char>(bin[2] ^ 0x5a);
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), n,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  });
}

class Attacks : public WithReleaseKeys {
 protected:
  static void SetUpTestSuite() {
    WithReleaseKeys::SetUpTestSuite();
    if (testing::FindProgram("openssl").empty()) return;
    tls_ = new TempDir();
    ProcessOptions opt;
    opt.argv = {testing::FindProgram("bash"),
                testing::SourceDir() + "/scripts/lib/update_test_keys.sh",
                PathString(tls_->path())};
    opt.timeout = std::chrono::seconds(60);
    auto r = RunProcess(Context::Background(), opt);
    if (!r || r->exit_code != 0) {
      delete tls_;
      tls_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    WithReleaseKeys::TearDownTestSuite();
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    WithReleaseKeys::SetUp();
    if (!ready()) return;
    if (tls_ == nullptr)
      LARKSPIRE_SKIP_OR_FAIL("openssl not installed or update_test_keys.sh failed");
    fs::create_directories(root_);
    server_ = std::make_unique<UpdateServer>(dir_.path(), root_, tls_->path());
    if (server_->origin().empty()) {
      LARKSPIRE_SKIP_OR_FAIL(
          "node or tools/devservice/node_modules missing (scripts/setup installs them)");
    }
    base_ = server_->origin() + "/agent/";
    release_.platform = kPlatform;
  }

  // Publishes `files` as the server's whole content.
  void publish(const std::map<std::string, std::string>& files) {
    fs::remove_all(root_);
    for (const auto& [path, body] : files) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path, std::ios::binary) << body;
    }
  }

  struct Outcome {
    Error err;
    int restarts = 0;
  };
  // One check of the default channel by an agent of version 1.2.0 at `base`, with the
  // update state `state` beforehand.
  Outcome check(const std::string& base, const State& state = {}) {
    TempDir run;
    const fs::path exe = run.path() / "larkspire-agent";
    EXPECT_FALSE(writeNewExecutable(exe, kOld, ""));
    Store store(run.path() / "update-state.json");
    EXPECT_FALSE(store.Update([&](State& s) -> Error {
      s = state;
      return {};
    }));
    auto http = netx::Client::New({.ca_file = PathString(tls_->path() / "ca.pem")});
    Applier applier({.HTTP = *http,
                     .Pub = key_->key(),
                     .ExePath = exe,
                     .TmpDir = run.path() / "tmp",
                     .Store = &store});
    Outcome o;
    Updater u({.Current = "1.2.0",
               .Base = base,
               .HTTP = *http,
               .Pub = key_->key(),
               .Inst = &applier,
               .Store = &store,
               .Busy = [] { return false; },
               .Restart = [&] { ++o.restarts; }});
    o.err = u.Check(Context::Background(), {});
    if (o.restarts == 0) {
      // Refused: nothing changed on disk but the anti-rollback record.
      EXPECT_EQ(*ReadFile(exe), kOld);
      EXPECT_FALSE(fs::exists(backupPath(exe)));
      EXPECT_EQ(store.Load()->TargetVersion, state.TargetVersion);
    }
    return o;
  }

  std::string url(const std::string& path) const { return base_ + path; }

  static inline TempDir* tls_ = nullptr;
  TempDir dir_;
  fs::path root_ = dir_.path() / "published";
  std::unique_ptr<UpdateServer> server_;
  std::string base_;
  Release release_;
};

TEST_F(Attacks, EachIsRefusedWithItsMessage) {
  using Files = std::map<std::string, std::string>;
  const std::string manifest = "latest.json";
  const std::string exe = release_.exePath();
  // The manifest with a change, signed again by the release key.
  auto resigned = [&](const std::function<void(json&)>& edit) {
    json m = release_.manifest(base_);
    edit(m);
    Files f = release_.Files(*key_, base_);
    f[manifest] = m.dump(2);
    f[manifest + ".minisig"] = key_->Sign(f[manifest]);
    return f;
  };
  State accepted_later;
  accepted_later.Accepted["latest"] = {"1.3.5", *ParseRFC3339Zoned("2026-07-01T00:00:00Z")};
  State accepted_same;
  accepted_same.Accepted["latest"] = {"1.3.5", *ParseRFC3339Zoned(release_.released_at)};

  struct Case {
    const char* name;
    std::function<Files()> files;
    State state;
    std::string want;  // the message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"manifest signed by another key",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[manifest + ".minisig"] = other_->Sign(f[manifest]);
         return f;
       },
       {},
       "manifest signature is invalid"},
      {"manifest signature naming another key id",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[manifest + ".minisig"] = otherKeyID(f[manifest + ".minisig"]);
         return f;
       },
       {},
       "manifest signature is invalid"},
      {"manifest trusted comment changed",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[manifest + ".minisig"] = withLine(f[manifest + ".minisig"], 2,
                                             [](std::string) { return "trusted comment: 9.9.9"; });
         return f;
       },
       {},
       "manifest signature is invalid"},
      {"valid manifest of another channel",
       [&] { return resigned([](json& m) { m["channel"] = "staging"; }); },
       {},
       "manifest is signed for channel \"staging\", fetched from channel \"latest\""},
      {"older than the one accepted", [&] { return release_.Files(*key_, base_); }, accepted_later,
       "manifest is older than one already accepted: 1.3.0 released 2026-06-16 09:56:02 +0000 UTC, "
       "accepted 1.3.5 released 2026-07-01 00:00:00 +0000 UTC"},
      {"as old as the one accepted", [&] { return release_.Files(*key_, base_); }, accepted_same,
       "manifest is older than one already accepted: 1.3.0 has the same released_at as accepted 1.3.5"},
      {"manifest over its limit",
       [&] {
         return resigned([](json& m) { m["notes_url"] = std::string(kMaxManifestBytes, 'x'); });
       },
       {},
       "GET " + url(manifest) + ": more than 1048576 bytes"},
      {"manifest signature over its limit",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[manifest + ".minisig"] += std::string(kMaxSignatureBytes, '\n');
         return f;
       },
       {},
       "GET " + url(manifest) + ".minisig: more than 4096 bytes"},
      {"artifact longer than its size",
       [&] {
         return resigned(
             [&](json& m) { m["platforms"][kPlatform]["size"] = release_.exe.size() - 1; });
       },
       {},
       "GET " + url(exe) + ": more than " + std::to_string(release_.exe.size() - 1) + " bytes"},
      {"artifact with another digest",
       [&] {
         return resigned(
             [&](json& m) { m["platforms"][kPlatform]["sha256"] = Release::Sha256Hex("other"); });
       },
       {},
       "sha256 mismatch for " + url(exe)},
      {"artifact without signature",
       [&] {
         Files f = release_.Files(*key_, base_);
         f.erase(exe + ".minisig");
         return f;
       },
       {},
       "GET " + url(exe) + ".minisig: 404 Not Found"},
      {"artifact signed by another key",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[exe + ".minisig"] = other_->Sign(f[exe]);
         return f;
       },
       {},
       "signature invalid for " + url(exe)},
      {"artifact signature naming another key id",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[exe + ".minisig"] = otherKeyID(f[exe + ".minisig"]);
         return f;
       },
       {},
       "signature invalid for " + url(exe)},
      {"artifact trusted comment changed",
       [&] {
         Files f = release_.Files(*key_, base_);
         f[exe + ".minisig"] =
             withLine(f[exe + ".minisig"], 2, [](std::string) { return "trusted comment: x"; });
         return f;
       },
       {},
       "signature invalid for " + url(exe)},
      {"artifact outside the release folder",
       [&] {
         Files f = resigned([&](json& m) {
           m["platforms"][kPlatform]["url"] = url("1.2.9/larkspire-agent");
           m["platforms"][kPlatform]["sig_url"] = url("1.2.9/larkspire-agent.minisig");
         });
         f["1.2.9/larkspire-agent"] = f[exe];
         f["1.2.9/larkspire-agent.minisig"] = f[exe + ".minisig"];
         return f;
       },
       {},
       "platform " + kPlatform + " has an invalid artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.files());
    Outcome o = check(base_, c.state);
    EXPECT_EQ(o.err.message(), c.want);
    EXPECT_EQ(o.restarts, 0);
  }

  // The untouched release installs: the refusals above are the checks' doing.
  publish(release_.Files(*key_, base_));
  Outcome o = check(base_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.restarts, 1);
}

TEST_F(Attacks, AnHttpBaseURLIsRefused) {
  // The same release served over plain HTTP, signed and complete.
  UpdateServer plain(dir_.path(), root_, {});
  ASSERT_FALSE(plain.origin().empty());
  const std::string base = plain.origin() + "/agent/";
  publish(release_.Files(*key_, base));
  Outcome o = check(base);
  EXPECT_EQ(o.err.message(), "update base URL " + base + " is not https");
  EXPECT_EQ(o.restarts, 0);
}

}  // namespace
}  // namespace larkspire::update
