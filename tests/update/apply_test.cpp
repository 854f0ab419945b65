// The installer for real on this system: a release served over loopback HTTP, the
// candidate run once, the running executable's file replaced by rename with its backup.
#include "update/apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/loopback_server.h"
#include "test_support/process.h"
#include "test_support/skip.h"
#include "update/minisign_tool.h"
#include "update/test_values.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder with bin/larkspire-agent holding the old content, a state file
// and an update tmp folder, plus a loopback server that hands out the release's files.
class ApplyTest : public WithReleaseKeys {
 protected:
  void SetUp() override {
    WithReleaseKeys::SetUp();
    if (!ready()) return;
    // The first regex group is the name after /agent/, looked up in files_; a name not there gets
    // 404.
    server_.server().Get("/agent/(.*)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           auto it = files_.find(req.matches[1]);
                           if (it == files_.end()) {
                             res.status = 404;
                             return;
                           }
                           res.set_content(it->second, "application/octet-stream");
                         });
    fs::create_directories(exe_.parent_path());
    ASSERT_FALSE(writeNewExecutable(exe_, kOld, ""));
    files_ = release_.Files(*key_, base());
  }

  // Ends in /agent/, so base() + release_.exePath() reaches the route with exePath as the group,
  // the key files_ is looked up by.
  std::string base() const { return server_.url("/agent/"); }
  // Computed from release_.exe on each call, so a test that replaces release_.exe and rebuilds
  // files_ gets a matching hash and size; the signature sits at the executable's URL plus
  // .minisig.
  Artifact artifact() const {
    return {base() + release_.exePath(), Release::Sha256Hex(release_.exe),
            static_cast<int64_t>(release_.exe.size()), base() + release_.exePath() + ".minisig"};
  }
  ApplierOptions options() {
    return {.HTTP = *netx::Client::New({}),
            .Pub = key_->key(),
            .ExePath = exe_,
            .TmpDir = dir_.path() / "tmp",
            .Store = &store_};
  }
  std::string exeContent() { return *ReadFile(exe_); }
  // Given ec, a missing folder makes is_empty report an error, so no folder at all also counts as
  // no candidates left.
  bool candidatesLeft() {
    std::error_code ec;
    return !fs::is_empty(dir_.path() / "tmp" / "update", ec) && !ec;
  }

  TempDir dir_;
  fs::path exe_ = dir_.path() / "bin" / "larkspire-agent";
  Store store_{dir_.path() / "update-state.json"};
  Release release_;
  std::map<std::string, std::string> files_;
  // Declared last, so it is destroyed first: its destructor stops and joins the server thread
  // before files_, which the handler reads through this, goes away.
  testing::LoopbackServer server_;
};

TEST_F(ApplyTest, InstallsWithTheOldExecutableKeptAsBackup) {
  Applier a(options());
  ASSERT_FALSE(a.Install(Context::Background(), artifact(), "1.3.0", "1.2.0"));
  EXPECT_EQ(exeContent(), release_.exe);
  EXPECT_EQ(*ReadFile(backupPath(exe_)), kOld);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // A successful install records both versions and the backup with BootAttempts 0 and Healthy
  // false; only the new executable and its backup remain beside each other.
  auto s = store_.Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TargetVersion, "1.3.0");
  EXPECT_EQ(s->PreviousVersion, "1.2.0");
  EXPECT_EQ(s->BackupPath, PathString(backupPath(exe_)));
  EXPECT_EQ(s->BootAttempts, 0);
  EXPECT_FALSE(s->Healthy);
  EXPECT_FALSE(candidatesLeft());
  // Nothing else beside the executable: the new file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe_.parent_path()), fs::directory_iterator()), 2);

  // The unproven release is not installed over.
  Release next = release_;
  // A second release, with its own files served, is refused because the state still holds the
  // 1.3.0 install as not yet healthy.
  next.version = "1.4.0";
  files_ = next.Files(*key_, base());
  Artifact na{base() + next.exePath(), Release::Sha256Hex(next.exe),
              static_cast<int64_t>(next.exe.size()), base() + next.exePath() + ".minisig"};
  EXPECT_EQ(a.Install(Context::Background(), na, "1.4.0", "1.3.0").message(),
            "the last applied update has not proven healthy yet, refusing to install over it");
}

TEST_F(ApplyTest, ACandidateThatDoesNotProveItselfChangesNothing) {
  struct Case {
    const char* name;
    std::string exe;
    std::string want;
  };
  // The candidate's output must name the agent and the exact version and its run must succeed; the
  // expected text quotes the run's error (<nil> when it exited cleanly) and the output.
  const Case cases[] = {
      {"names another version", "#!/bin/sh\necho larkspire-agent 9.9.9\n",
       "new binary failed preflight: <nil> \"larkspire-agent 9.9.9\\n\""},
      {"fails to run", "#!/bin/sh\necho larkspire-agent 1.3.0\nexit 4\n",
       "new binary failed preflight: exit status 4 \"larkspire-agent 1.3.0\\n\""},
      {"is no program", "not a program", "new binary failed preflight: start "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing release_.exe and rebuilding files_ makes both the server and artifact() use this
    // case's bytes.
    release_.exe = c.exe;
    files_ = release_.Files(*key_, base());
    Applier a(options());
    Error err = a.Install(Context::Background(), artifact(), "1.3.0", "1.2.0");
    // Only the prefix is compared, so the text after "start " in the last case is not pinned.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(exeContent(), kOld);
    EXPECT_FALSE(fs::exists(backupPath(exe_)));
    EXPECT_EQ(*store_.Load(), State{});
    EXPECT_FALSE(candidatesLeft());
  }
}

TEST_F(ApplyTest, AnUpdateFolderThatIsALinkIsRefused) {
  fs::create_directories(dir_.path() / "tmp");
  fs::create_directory(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "tmp" / "update");
  Applier a(options());
  EXPECT_EQ(a.Install(Context::Background(), artifact(), "1.3.0", "1.2.0").message(),
            PathString(dir_.path() / "tmp" / "update") + " is not a plain directory");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

// o.apply takes over the replacement step: each case leaves the files in one state and returns the
// apply error plus, maybe, a restore error. The expected messages show the applier going by disk:
// with the executable present it reports plain or restore-failed, with it moved to the backup it
// renames it back, and with both gone it reports the stat failure.
TEST_F(ApplyTest, AFailedReplacementSaysWhatIsLeftAndClearsTheTarget) {
  const fs::path backup = backupPath(exe_);
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    // What the failing replacement leaves behind.
    std::function<ReplaceResult()> apply;
    bool rename_backup_fails;
    std::string want;
    bool exe_restored;
  };
  const Case cases[] = {
      {"executable untouched",
       [&] {
         return ReplaceResult{boom, {}};
       },
       false, "apply: boom", true},
      {"put back failed, executable there",
       [&] {
         return ReplaceResult{boom, Error::New("stuck")};
       },
       false, "apply failed (boom) and restoring failed (stuck)", true},
      {"moved away, renamed back",
       [&] {
         fs::rename(exe_, backup);
         return ReplaceResult{boom, Error::New("stuck")};
       },
       false, "apply failed (boom), the agent binary was restored from " + PathString(backup),
       true},
      {"moved away, copied back",
       [&] {
         fs::rename(exe_, backup);
         return ReplaceResult{boom, {}};
       },
       true, "apply failed (boom), the agent binary was restored from " + PathString(backup), true},
      {"executable and backup gone",
       [&] {
         fs::remove(exe_);
         return ReplaceResult{boom, {}};
       },
       false,
       "apply failed (boom), the agent binary is missing and restoring " + PathString(backup) +
           " failed (stat " + PathString(backup) + ": No such file or directory)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old executable, no backup and an empty state, whatever the
    // previous case left.
    fs::remove(backup);
    fs::remove(exe_);
    ASSERT_FALSE(writeNewExecutable(exe_, kOld, ""));
    ASSERT_FALSE(store_.Update([](State& s) -> Error {
      s = State{};
      return {};
    }));
    auto o = options();
    o.apply = [&](const Replacement&) { return c.apply(); };
    // Only renames out of the backup fail; the case that sets this still expects the executable
    // back with its old content.
    o.rename = [&](const fs::path& from, const fs::path& to) -> Error {
      if (c.rename_backup_fails && from == backup) return Error::New("cross-device");
      return renameFile(from, to);
    };
    Applier a(o);
    EXPECT_EQ(a.Install(Context::Background(), artifact(), "1.3.0", "1.2.0").message(), c.want);
    EXPECT_EQ(fs::exists(exe_), c.exe_restored);
    if (c.exe_restored) {
      EXPECT_EQ(exeContent(), kOld);
    }
    EXPECT_EQ(store_.Load()->TargetVersion, "");
    EXPECT_FALSE(candidatesLeft());
  }
}

// Only the first line counts: the name, whitespace (a tab too), then the exact version, with text
// after a following space allowed and a trailing \r ignored; a pre-release suffix, a split line,
// another name or empty output do not match.
TEST(VersionMatches, TakesTheFirstLineOnly) {
  struct Case {
    std::string output;
    bool want;
  };
  const Case cases[] = {
      {"larkspire-agent 1.3.0 (abc1234) built 2026-01-01T00:00:00Z linux/amd64\n", true},
      {"larkspire-agent 1.3.0", true},
      {"larkspire-agent\t1.3.0\r\n", true},
      {"larkspire-agent 1.3.0-rc.1\n", false},
      {"larkspire-agent\n1.3.0\n", false},
      {"larkspire 1.3.0\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionMatches(c.output, "1.3.0"), c.want) << c.output;
}

}  // namespace
}  // namespace larkspire::update
