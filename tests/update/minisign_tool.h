// Signing for the update tests: a minisign key pair made for the run by Debian's minisign,
// and a release (executable, manifest and their signatures) laid out as the update server
// serves it. POSIX only: the tool runs as a child process.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "test_support/process.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace larkspire::update {

// A minisign key pair in a folder of its own, and signing with it.
class Minisign {
 public:
  // Null (after a skip or a failure) when minisign is missing or fails.
  static std::unique_ptr<Minisign> Make(const std::string& program) {
    auto m = std::unique_ptr<Minisign>(new Minisign(program));
    auto out = m->run({"-G", "-p", m->pub(), "-s", m->sec(), "-W"});
    if (!out) return nullptr;
    auto text = ReadFile(U8Path(m->pub()));
    if (!text) return nullptr;
    auto key = parsePublicKey(text->substr(text->find('\n') + 1));
    if (!key) return nullptr;
    m->key_ = *key;
    return m;
  }

  const SigningKey& key() const { return key_; }

  // The signature file over data: prehashed ("ED") unless legacy ("Ed").
  std::string Sign(const std::string& data, bool legacy = false,
                   const std::string& comment = "release") {
    const std::string file = PathString(dir_.path() / "data");
    EXPECT_FALSE(WriteFileAtomic(U8Path(file), data));
    std::vector<std::string> args = {"-S", "-s", sec(), "-m", file, "-t", comment};
    if (legacy) args.push_back("-l");
    EXPECT_TRUE(run(args));
    auto sig = ReadFile(U8Path(file + ".minisig"));
    EXPECT_TRUE(sig);
    return sig ? *sig : "";
  }

 private:
  explicit Minisign(std::string program) : program_(std::move(program)) {}
  std::string pub() const { return PathString(dir_.path() / "key.pub"); }
  std::string sec() const { return PathString(dir_.path() / "key.sec"); }

  bool run(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    ProcessOptions opt;
    opt.argv = std::move(args);
    opt.timeout = std::chrono::seconds(30);
    auto r = RunProcess(Context::Background(), opt);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->output : r.error().message());
    return r && r->exit_code == 0;
  }

  std::string program_;
  TempDir dir_;
  SigningKey key_;
};

// Tests that sign with two keys made once per suite (`key_` signs releases, `other_` is
// anybody else's); they skip without minisign, and fail in CI.
class WithReleaseKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string program = testing::FindProgram("minisign");
    if (program.empty()) return;
    key_ = Minisign::Make(program).release();
    other_ = Minisign::Make(program).release();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    key_ = other_ = nullptr;
  }
  void SetUp() override {
    if (key_ == nullptr || other_ == nullptr) {
      LARKSPIRE_SKIP_OR_FAIL("minisign (Debian package minisign) not installed or not working");
    }
  }
  // Whether SetUp of a derived fixture should go on.
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  static inline Minisign* key_ = nullptr;
  static inline Minisign* other_ = nullptr;
};

// One release as the server lays it out under the base URL: files by path below the base.
struct Release {
  std::string version = "1.3.0";
  std::string channel = "latest";
  std::string released_at = "2026-06-16T09:56:02Z";
  std::string expires_at;  // left out when empty
  int rollout = 100;
  std::string platform = "linux-amd64";
  std::string exe = "#!/bin/sh\necho larkspire-agent 1.3.0\n";

  std::string exePath() const { return version + "/larkspire-agent-" + platform; }
  std::string manifestPath() const {
    return channel == "latest" ? "latest.json" : channel + "/latest.json";
  }
  nlohmann::json manifest(const std::string& base) const {
    nlohmann::json m = {{"schema", 1},
                        {"channel", channel},
                        {"version", version},
                        {"released_at", released_at},
                        {"rollout_percent", rollout},
                        {"platforms",
                         {{platform,
                           {{"url", base + exePath()},
                            {"sha256", Sha256Hex(exe)},
                            {"size", exe.size()},
                            {"sig_url", base + exePath() + ".minisig"}}}}}};
    if (!expires_at.empty()) m["expires_at"] = expires_at;
    return m;
  }
  // Every file, signed by `key`.
  std::map<std::string, std::string> Files(Minisign& key, const std::string& base) const {
    const std::string text = manifest(base).dump(2);
    return {{manifestPath(), text},
            {manifestPath() + ".minisig", key.Sign(text)},
            {exePath(), exe},
            {exePath() + ".minisig", key.Sign(exe)}};
  }

  static std::string Sha256Hex(const std::string& data) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  }
};

}  // namespace larkspire::update
