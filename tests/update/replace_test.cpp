// Replacing an executable while it runs, for real on either OS (under Wine for Windows),
// and putting a backup back over a running one as the boot check does.
#include "update/replace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "test_support/child_programs.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"
#include "update/apply.h"
#include "update/boot.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kExeName[] = "larkspire-agent.exe";
#else
constexpr char kExeName[] = "larkspire-agent";
#endif

std::array<uint8_t, 32> digestOf(std::string_view data) {
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return d;
}

// The real file steps, counted, failing with an error at step `fail_at` (counted from 1;
// 0 for none), or refusing every rename over the target as Windows may for a running
// image. Records whether the system itself refused such a rename.
class StepOps : public FileOps {
 public:
  explicit StepOps(int fail_at = 0, bool refuse_replace = false)
      : fail_at_(fail_at), refuse_(refuse_replace) {}
  Error writeNew(const fs::path& p, std::string_view c, const fs::path& like) override {
    return step([&] { return real().writeNew(p, c, like); });
  }
  Error remove(const fs::path& p) override {
    return step([&] { return real().remove(p); });
  }
  Error link(const fs::path& a, const fs::path& b) override {
    return step([&] { return real().link(a, b); });
  }
  Error replace(const fs::path& a, const fs::path& b) override {
    return step([&] {
      if (refuse_) return ErrReplaceRefused().WrapAs("refused");
      Error err = real().replace(a, b);
      if (err.Is(ErrReplaceRefused())) system_refused_ = err;
      return err;
    });
  }
  Error rename(const fs::path& a, const fs::path& b) override {
    return step([&] { return real().rename(a, b); });
  }
  int steps() const { return steps_; }
  // Why the system would not rename over the target in one step; empty when it did.
  const Error& systemRefused() const { return system_refused_; }

 private:
  static FileOps& real() { return systemFileOps(); }
  Error step(const std::function<Error()>& op) {
    return ++steps_ == fail_at_ ? Error::New("injected fault") : op();
  }
  const int fail_at_;
  const bool refuse_;
  int steps_ = 0;
  Error system_refused_;
};

// Windows before 10 1607, a volume without POSIX renames, or Wine (8 has no
// FileRenameInfoEx) may refuse to rename over a file, a running program's above all; the
// replacement then moves the file aside first, which leaves the path empty for a moment.
// Linux never refuses.
#ifdef _WIN32
constexpr bool kMayRefuseOneStep = true;
#else
constexpr bool kMayRefuseOneStep = false;
#endif
constexpr char kTwoRenames[] =
    "this system would not rename over the file in one step, so the replacement moved it aside "
    "first, and the path was empty between those two renames (Wine 8 has no FileRenameInfoEx, "
    "so it cannot show the one-step rename)";

// Why the test skips what follows: the system refused the one-step rename; empty when it
// did not (where it may not refuse, a refusal fails the test).
std::string refusedOneStep(const StepOps& ops) {
  if (!ops.systemRefused()) return "";
  EXPECT_TRUE(kMayRefuseOneStep) << ops.systemRefused().message();
  return Str(kTwoRenames, ": ", ops.systemRefused().message());
}

class Replace : public ::testing::Test {
 protected:
  // A copy of the helper program at the executable's path, running until the test ends.
  void startRunning() {
    ASSERT_TRUE(fs::copy_file(testing::BesideThisProgram("update_helper"), exe_));
    running_bytes_ = *ReadFile(exe_);
    const fs::path started = dir_.path() / "started";
    auto p = Process::Start({.argv = {PathString(exe_), "touch", PathString(started), "hang"}});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(started); }));
  }
  size_t filesInFolder() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_.path() / "bin"), fs::directory_iterator()));
  }

  TempDir dir_;
  fs::path exe_ = [this] {
    fs::create_directories(dir_.path() / "bin");
    return dir_.path() / "bin" / kExeName;
  }();
  std::string running_bytes_;
  Process proc_;
};

TEST_F(Replace, TheRunningExecutableMakesRoomAndIsKeptAsBackup) {
  startRunning();
  const std::string fresh = "the new release";
  const fs::path backup = backupPath(exe_);
  ASSERT_FALSE(writeNewExecutable(backup, "an older backup", ""));

  StepOps ops;
  auto r = ReplaceExecutable(
      {.target = exe_, .content = fresh, .sha256 = digestOf(fresh), .backup = backup}, ops);
  ASSERT_FALSE(r) << r.err.message();
  EXPECT_EQ(*ReadFile(exe_), fresh);
  EXPECT_EQ(*ReadFile(backup), running_bytes_);
  EXPECT_TRUE(proc_.running());
  if (auto why = refusedOneStep(ops); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(filesInFolder(), 2u);
}

TEST_F(Replace, AContentThatIsNotTheDigestTouchesNothing) {
  ASSERT_FALSE(writeNewExecutable(exe_, "old", ""));
  auto r = ReplaceExecutable({.target = exe_,
                              .content = "tampered",
                              .sha256 = digestOf("expected"),
                              .backup = backupPath(exe_)});
  EXPECT_EQ(r.err.message(), "content does not match its sha256 digest");
  EXPECT_EQ(*ReadFile(exe_), "old");
  EXPECT_EQ(filesInFolder(), 1u);
}

TEST_F(Replace, TheBackupIsRestoredOverARunningExecutable) {
  startRunning();
  const fs::path backup = backupPath(exe_);
  ASSERT_FALSE(writeNewExecutable(backup, "the previous release", ""));
  EXPECT_TRUE(RestoreFrom(exe_)(dir_.path() / "missing").Is(errors::NotFound()));

  StepOps ops;
  ASSERT_FALSE(RestoreFrom(exe_, ops)(backup));
  EXPECT_EQ(*ReadFile(exe_), "the previous release");
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(proc_.running());
  if (auto why = refusedOneStep(ops); !why.empty()) GTEST_SKIP() << why;
}

// Whichever step fails, with or without a backup and whether or not the OS renames over
// the target in one step: the target holds the old or the new file, the old one only when
// the replacement reports a failure, and the backup is the old file after a success.
TEST_F(Replace, AFailureAtAnyStepLeavesTheOldOrTheNewFile) {
  for (bool refuse : {false, true}) {
    for (bool keep : {true, false}) {
      for (int fail_at = 1;; ++fail_at) {
        SCOPED_TRACE(Str(refuse ? "refused" : "one step", keep ? ", backup" : ", no backup",
                         ", step ", fail_at));
        fs::remove_all(dir_.path() / "bin");
        fs::create_directories(dir_.path() / "bin");
        ASSERT_FALSE(writeNewExecutable(exe_, "old", ""));
        const fs::path backup = keep ? backupPath(exe_) : fs::path();
        if (keep) {
          ASSERT_FALSE(writeNewExecutable(backup, "older", ""));
        }
        StepOps ops(fail_at, refuse);
        auto r = ReplaceExecutable({.target = exe_, .content = "new", .backup = backup}, ops);
        EXPECT_EQ(*ReadFile(exe_), r ? "old" : "new");
        EXPECT_FALSE(r.restore);
        if (!r && keep) {
          EXPECT_EQ(*ReadFile(backup), "old");
        }
        if (ops.steps() < fail_at) break;  // no step was left to fail
        ASSERT_LT(fail_at, 20);
      }
    }
  }
}

// A replacement ended by a power cut after each of its file steps, in a process of its
// own: the path then always starts, and runs the old or the new executable; what the
// crash left beside it is removed at the next start. Where the system refuses the
// one-step rename, the power cut between the two renames that take its place is the one
// that leaves no executable: the test names it and skips.
TEST_F(Replace, APowerCutAfterAnyStepLeavesAStartableExecutable) {
  std::string empty_path;  // where a power cut left no executable, for the skip message
  const std::string helper = *ReadFile(testing::BesideThisProgram("update_helper"));
  // Data after the program's end changes its bytes, not what it does.
  const std::string old_exe = helper + "old release";
  const std::string new_exe = helper + "new release";
  const fs::path content = dir_.path() / "content";
  ASSERT_FALSE(writeNewExecutable(content, new_exe, ""));
  for (bool keep : {true, false}) {
    bool finished = false;
    for (int crash_after = 1; !finished; ++crash_after) {
      SCOPED_TRACE(Str(keep ? "backup" : "no backup", ", power cut after step ", crash_after));
      ASSERT_LT(crash_after, 20);
      fs::remove_all(dir_.path() / "bin");
      fs::create_directories(dir_.path() / "bin");
      ASSERT_FALSE(writeNewExecutable(exe_, old_exe, ""));
      const fs::path backup = backupPath(exe_);
      if (keep) {
        ASSERT_FALSE(writeNewExecutable(backup, helper + "older release", ""));
      }
      auto run = RunProcess(Context::Background(),
                            {.argv = {testing::BesideThisProgram("update_replace_crash"),
                                      PathString(exe_), keep ? PathString(backup) : "-",
                                      PathString(content), std::to_string(crash_after)}});
      ASSERT_TRUE(run) << run.error().message();
      ASSERT_TRUE(run->exit_code == 0 || run->exit_code == 7 || run->exit_code == 8) << run->output;
      finished = run->exit_code == 0;

      auto now = ReadFile(exe_);
      if (run->exit_code == 8) {
        ASSERT_TRUE(kMayRefuseOneStep) << "the system refused the one-step rename";
        if (!now) {
          empty_path += Str(empty_path.empty() ? "" : "; ", keep ? "with" : "without",
                            " a backup, after step ", crash_after);
          continue;
        }
      }
      ASSERT_TRUE(now) << "no executable at the path: " << now.error().message();
      EXPECT_TRUE(*now == old_exe || *now == new_exe);
      if (finished) {
        EXPECT_EQ(*now, new_exe);
      }
      auto started = RunProcess(Context::Background(), {.argv = {PathString(exe_), "out", "up"}});
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(started->exit_code, 0);
      EXPECT_EQ(started->output, "up");
      if (keep && *now == new_exe) {
        EXPECT_EQ(*ReadFile(backup), old_exe);
      }

      removeReplaceLeftovers(exe_);
      for (const auto& left : fs::directory_iterator(dir_.path() / "bin")) {
        EXPECT_TRUE(left.path() == exe_ || (keep && left.path() == backup)) << left.path();
      }
    }
  }
  if (!empty_path.empty()) GTEST_SKIP() << kTwoRenames << ": a power cut " << empty_path;
}

// What an installation ended by a crash or a power cut left is removed at the next start:
// candidates under the temporary folder and the replacement's hidden files beside the
// executable; nothing else there.
TEST(RemoveLeftovers, RemovesOnlyWhatAnInstallationLeaves) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp" / "update";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(tmp);
  fs::create_directories(bin);
  for (const fs::path& p : {tmp / "larkspire-agent-0a1b2c", tmp / "larkspire-agent-0a1b2c.exe",
                            bin / ".agent.new-0a1b2c", bin / ".agent.old-0a1b2c", bin / "agent",
                            bin / "agent.previous", bin / ".other.new-0a1b2c", tmp / "notes"}) {
    ASSERT_FALSE(writeNewExecutable(p, "x", ""));
  }
  RemoveLeftovers(bin / "agent", dir.path() / "tmp");
  std::set<std::string> left;
  for (const fs::path& d : {tmp, bin}) {
    for (const auto& e : fs::directory_iterator(d)) left.insert(PathString(e.path().filename()));
  }
  EXPECT_EQ(left, (std::set<std::string>{"agent", "agent.previous", ".other.new-0a1b2c", "notes"}));
}

}  // namespace
}  // namespace larkspire::update
