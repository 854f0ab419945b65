// Replacing an executable while it runs, for real on either OS (under Wine for Windows),
// and putting a backup back over a running one as the boot check does.
#include "update/replace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "base/file.h"
#include "base/process.h"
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

  auto r = ReplaceExecutable(
      {.target = exe_, .content = fresh, .sha256 = digestOf(fresh), .backup = backup});
  ASSERT_FALSE(r) << r.err.message();
  EXPECT_EQ(*ReadFile(exe_), fresh);
  EXPECT_EQ(*ReadFile(backup), running_bytes_);
  EXPECT_TRUE(proc_.running());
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
  ASSERT_FALSE(RestoreFrom(exe_)(backup));
  EXPECT_EQ(*ReadFile(exe_), "the previous release");
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(proc_.running());

  EXPECT_TRUE(RestoreFrom(exe_)(dir_.path() / "missing").Is(errors::NotFound()));
}

}  // namespace
}  // namespace larkspire::update
