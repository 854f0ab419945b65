/*
 * Tests the POSIX install checks on the real file system. checkRootChain is run on an executable
 * and its folders, secureDataDirPosix on the data dir, and prepareInstallAt runs both behind a
 * placement rule. Tests build files in a temporary folder with chosen modes and owners and capture
 * notes in a stream. The clock is fixed at kNow, so moved-aside names are known in advance. Every
 * fixture derives from RootTest, which skips when the process is not root.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <sstream>

#include "svc/install_prepare.h"
#include "test_support/temp_dir.h"

namespace larkspire::svc {
namespace {

// Used as both uid and gid to give a file an owner other than root. Messages show it as uid 65534.
constexpr uid_t kNobody = 65534;
// Its seconds become the suffix of a moved-aside name, as in Aside.
const SystemTime kNow = SystemTime{} + std::chrono::seconds(1700000000);

// Resolves links so the chain check sees the real location of a system program. It falls back to
// the given text if realpath fails.
std::string Resolved(const char* path) {
  char out[PATH_MAX];
  return ::realpath(path, out) ? out : path;
}

// chmod after writing so the mode is exact, whatever the umask was at creation.
void WriteFile(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), mode);
}

// lstat reads a link's own entry. Only permission, setuid, setgid and sticky bits are kept.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Files in a temporary folder must belong to root for the checks to pass; CI runs as root.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the checks want root-owned files: run as root";
  }
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? PathString(tmp_.path()) : PathString(tmp_.path() / rel);
  }
  TempDir tmp_;
};

using RootChainTest = RootTest;

// Each case builds its files inside setup, so every path exists before the check runs.
TEST_F(RootChainTest, Table) {
  const struct {
    const char* name;
    std::function<std::string()> setup;  // returns the executable's path
    std::string want;                    // empty: trusted
  } cases[] = {
      {"a system program", [] { return Resolved("/usr/bin/env"); }, ""},
      {"relative path", [] { return std::string("bin/agent"); },
       "bin/agent is not an absolute path"},
      {"sticky world-writable folder, as /tmp",
       [&] {
         // The sticky bit does not save a world-writable folder: it is still refused.
         fs::create_directories(Path("sticky/ok"));
         ::chmod(Path("sticky").c_str(), 01777);
         WriteFile(Path("sticky/ok/agent"), 0755);
         return Path("sticky/ok/agent");
       },
       Path("sticky") + " is writable by all users"},
      {"group-writable folder",
       [&] {
         // Group write is refused even for group 0.
         fs::create_directories(Path("g"));
         ::chmod(Path("g").c_str(), 0775);
         WriteFile(Path("g/agent"), 0755);
         return Path("g/agent");
       },
       Path("g") + " is writable by group 0"},
      {"world-writable executable",
       [&] {
         WriteFile(Path("w-agent"), 0757);
         return Path("w-agent");
       },
       Path("w-agent") + " is writable by all users"},
      {"executable owned by another user",
       [&] {
         WriteFile(Path("n-agent"), 0755);
         EXPECT_EQ(::chown(Path("n-agent").c_str(), kNobody, kNobody), 0);
         return Path("n-agent");
       },
       Path("n-agent") + " is owned by uid 65534, not root"},
      {"missing", [&] { return Path("gone"); }, Path("gone") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // An empty message means the whole chain was accepted.
    EXPECT_EQ(checkRootChain(c.setup()).message(), c.want) << c.name;
  }
}

class PosixDataDirTest : public RootTest {
 protected:
  std::string Dir() const { return Path("larkspire"); }
  std::string Aside() const { return Dir() + ".untrusted-1700000000"; }
  Error Secure() {
    out_.str("");
    return secureDataDirPosix(Dir(), kNow, out_);
  }
  std::ostringstream out_;
};

TEST_F(PosixDataDirTest, CreatesAPrivateFolder) {
  const mode_t old = ::umask(0);  // the mode does not depend on the umask
  Error err = Secure();
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st {};
  ASSERT_EQ(::lstat(Dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0700 is expected even with a zero umask, so the mode is set outright, not left to creation.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PosixDataDirTest, AdoptsAndTightensARootFolder) {
  fs::create_directories(Dir() + "/tmp");
  ::chmod(Dir().c_str(), 0755);
  WriteFile(Dir() + "/config.json", 0644);
  WriteFile(Dir() + "/tmp/job", 0600);
  ASSERT_FALSE(Secure());
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(Dir() + "/config.json"), 0644u);  // examined, not changed
  // Content is only read: both entries stay in place.
  EXPECT_EQ(FileNames(Dir()), (std::vector<std::string>{"config.json", "tmp"}));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PosixDataDirTest, UnsafeFolderIsMovedAside) {
  const struct {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string reason;  // after the path
  } cases[] = {
      {"symbolic link to a folder",
       [&](const std::string& dir) {
         fs::create_directories(Path("elsewhere"));
         fs::create_directory_symlink(Path("elsewhere"), dir);
       },
       " is a link"},
      {"plain file", [](const std::string& dir) { WriteFile(dir, 0600); }, " is not a folder"},
      {"owned by another user",
       [](const std::string& dir) {
         fs::create_directories(dir);
         EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       },
       " is owned by uid 65534, not root"},
      {"writable by all users",
       [](const std::string& dir) {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
       },
       " is writable by all users"},
  };
  for (const auto& c : cases) {
    // Both names are cleared first so a leftover aside from the previous case cannot block the
    // rename.
    fs::remove_all(Dir());
    fs::remove_all(Aside());
    c.make(Dir());
    Error err = Secure();
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(out_.str(), "Moved " + Dir() + " aside to " + Aside() +
                              ", because it was not safe to use: " + Dir() + c.reason + "\n")
        << c.name;
    // symlink_status judges the new entry itself, so a link left at Dir() would fail this.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Dir()))) << c.name;
    EXPECT_EQ(Mode(Dir()), 0700u) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(Aside()))) << c.name;
  }
  EXPECT_TRUE(fs::exists(Path("elsewhere")));  // a link's target is left alone
}

TEST_F(PosixDataDirTest, ContentFails) {
  const struct {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string want;  // after the data dir
  } cases[] = {
      {"file owned by another user",
       [](const std::string& dir) {
         WriteFile(dir + "/config.json", 0600);
         EXPECT_EQ(::chown((dir + "/config.json").c_str(), kNobody, kNobody), 0);
       },
       "/config.json is owned by uid 65534, not root"},
      {"hard-linked file",
       [&](const std::string& dir) {
         WriteFile(dir + "/agent.db", 0600);
         // The second link is outside the data dir, but the file's link count still reads 2.
         fs::create_hard_link(dir + "/agent.db", Path("agent.db.link"));
       },
       "/agent.db has 2 hard links"},
      {"a folder's content comes before the next name",
       [](const std::string& dir) {
         WriteFile(dir + "/b", 0666);
         fs::create_directories(dir + "/a");
         // The link must be reported as such, not followed to its target.
         fs::create_symlink("/etc/passwd", dir + "/a/z");
       },
       "/a/z is a link"},
      {"group-writable file", [](const std::string& dir) { WriteFile(dir + "/agent.log", 0660); },
       "/agent.log is writable by group 0"},
  };
  for (const auto& c : cases) {
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    c.make(Dir());
    // Each content refusal is the data dir path, then the offending relative path and reason, then
    // the fixed advice.
    EXPECT_EQ(Secure().message(), Dir() + c.want + ". Remove the folder and run install again")
        << c.name;
    EXPECT_EQ(Mode(Dir()), 0700u) << c.name;  // tightened before the content was read
    EXPECT_EQ(out_.str(), "") << c.name;
  }
}

TEST_F(PosixDataDirTest, MoveAsideFails) {
  fs::create_directories(Dir());
  ::chmod(Dir().c_str(), 0777);
  // A file where the moved-aside name should go: a folder cannot be renamed over it.
  WriteFile(Aside(), 0600);
  EXPECT_EQ(Secure().message(), "it is not safe to use (" + Dir() +
                                    " is writable by all users) and could not be moved aside "
                                    "(rename: Not a directory). Remove it and run install again");
}

class PrepareInstallPosixTest : public RootTest {
 protected:
  Result<std::string> Prepare(const std::string& exe, const std::string& data_dir) {
    out_.str("");
    // data_parent is the temporary folder, so the placement rule wants a data dir directly inside
    // it.
    return prepareInstallAt({.executable = exe, .data_parent = Path()}, data_dir, kNow, out_);
  }
  std::ostringstream out_;
};

TEST_F(PrepareInstallPosixTest, Places) {
  const std::string exe = Resolved("/usr/bin/env");
  const struct {
    std::string data_dir;
    // A trailing slash is trimmed. The parent itself, a nested path and a path with .. are
    // refused, and the message shows the path as given.
    std::string created;  // empty: refused
  } cases[] = {
      {Path("larkspire"), Path("larkspire")},
      {Path("other") + "/", Path("other")},
      {Path(), ""},
      {Path("a/b"), ""},
      {Path("a/../larkspire"), ""},
  };
  for (const auto& [data_dir, created] : cases) {
    auto r = Prepare(exe, data_dir);
    if (!created.empty()) {
      ASSERT_TRUE(r) << data_dir << ": " << r.error().message();
      EXPECT_EQ(*r, exe);
      EXPECT_EQ(Mode(created), 0700u) << data_dir;
    } else {
      std::string shown = data_dir;
      EXPECT_EQ(r.error().message(), "refusing to install: data dir " + shown +
                                         " must be a folder directly inside " + Path() +
                                         ", such as the default " + Path() + "/larkspire")
          << data_dir;
    }
  }
}

TEST_F(PrepareInstallPosixTest, Refusals) {
  fs::create_directories(Path("bin"));
  ::chmod(Path("bin").c_str(), 0777);
  WriteFile(Path("bin/agent"), 0755);
  // The chain refusal comes first, so the data dir is never created.
  EXPECT_EQ(Prepare(Path("bin/agent"), Path("larkspire")).error().message(),
            "refusing to install: " + Path("bin") +
                " is writable by all users.\nThe service runs as root, so only root may be able "
                "to change its binary and the folders above it. Copy it to /usr/local/bin and run "
                "install from there");
  EXPECT_FALSE(fs::exists(Path("larkspire")));

  // With an accepted executable, a folder owned by nobody inside an existing data dir refuses the
  // install.
  fs::create_directories(Path("larkspire/x"));
  EXPECT_EQ(::chown(Path("larkspire/x").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(Prepare(Resolved("/usr/bin/env"), Path("larkspire")).error().message(),
            "refusing to install: data dir " + Path("larkspire") + ": " + Path("larkspire/x") +
                " is owned by uid 65534, not root. Remove the folder and run install again");
}

}  // namespace
}  // namespace larkspire::svc
