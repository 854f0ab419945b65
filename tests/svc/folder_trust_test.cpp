/*
 * Tests prepareInstallOn against a FakeTrust whose entries carry fileFacts and whose hooks inject
 * errors or changes between steps. The call first walks the executable and each folder above it
 * and refuses when any of them is a link, lacks an access list, grants change rights to another
 * SID or has an owner outside SYSTEM, Administrators and TrustedInstaller. It then places the data
 * directory and creates, adopts or moves it aside, writing one note per move to the stream. On
 * success it returns the executable path. Looping tests assign a new FakeTrust for each case so
 * changes never carry over, and messages are compared in full.
 */
#include "svc/folder_trust.h"

#include <gtest/gtest.h>

#include <sstream>

#include "trust/fake_trust.h"

namespace larkspire::svc {
namespace {

using namespace trust;

class PrepareInstallTest : public ::testing::Test {
 protected:
  static constexpr char kExe[] = "C:\\Program Files\\Larkspire\\larkspire-agent.exe";
  static constexpr char kDataDir[] = "C:\\ProgramData\\Larkspire";
  // kAside is kDataDir plus .untrusted- and the fake clock's seconds. When the clock advances one
  // second per move, the suffix rises to 1700000001 and then 1700000002.
  static constexpr char kAside[] = "C:\\ProgramData\\Larkspire.untrusted-1700000000";

  // Clears the captured output first, so each call's notes are compared on their own even when one
  // test calls Prepare several times.
  Result<std::string> Prepare(const std::string& data_dir = kDataDir) {
    out_.str("");
    return prepareInstallOn(fake_, data_dir, out_);
  }
  // Reduces the result to its error text, or "(success)", so a failed expectation prints the
  // message that actually came back.
  std::string Failure(const std::string& data_dir = kDataDir) {
    auto r = Prepare(data_dir);
    return r ? "(success)" : r.error().message();
  }
  // Dereferences the lookup without a check, so callers must only ask for paths that exist in the
  // fake.
  fileFacts Facts(const std::string& path) { return fake_.Find(path)->facts; }

  FakeTrust fake_;
  std::ostringstream out_;
};

// Advice appended to every chain refusal. It begins with the period that ends the reason sentence.
constexpr char kChainAdvice[] =
    ".\nThe service runs as LocalSystem, so only SYSTEM, Administrators and TrustedInstaller may "
    "be able to change its binary and the folders above it. Reinstall with the Larkspire "
    "installer";

// With nothing at the data dir, the folder is created owned by Administrators. The data-dir SDDL
// is parsed exactly once, and no note is written.
TEST_F(PrepareInstallTest, TrustedChainCreatesTheDataDir) {
  auto exe = Prepare();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, kExe);
  const fileFacts dir = Facts(kDataDir);
  EXPECT_TRUE(dir.Folder());
  EXPECT_EQ(dir.Owner, kAdministratorsSID);
  EXPECT_TRUE(fake_.secured.empty());  // created with the descriptor, nothing to reset
  EXPECT_EQ(fake_.parsed, std::vector<std::string>{std::string(kDataDirSDDL)});
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PrepareInstallTest, ChainRefusals) {
  const struct {
    const char* name;
    const char* path;
    std::function<void(fileFacts&)> change;
    std::string want;
  } cases[] = {
      {"writable folder", "C:\\Program Files\\Larkspire",
       [](fileFacts& f) {
         // Adds an allow entry granting kModify to kUsersSID, which the expected message names as
         // S-1-5-32-545.
         f.ACEs.push_back({kAccessAllowedAce, 0x03, kModify, kUsersSID});
       },
       "C:\\Program Files\\Larkspire lets S-1-5-32-545 change it"},
      {"junction", "C:\\Program Files\\Larkspire",
       [](fileFacts& f) { f.Attributes |= kAttributeReparsePoint; },
       "C:\\Program Files\\Larkspire is a link"},
      {"user-owned executable", kExe, [](fileFacts& f) { f.Owner = kUserSID; },
       std::string(kExe) + " is owned by " + kUserSID +
           ", not SYSTEM, Administrators or TrustedInstaller"},
      {"Program Files itself", "C:\\Program Files", [](fileFacts& f) { f.NoDACL = true; },
       "C:\\Program Files has no access list, so everyone can change it"},
  };
  for (const auto& c : cases) {
    fake_ = FakeTrust();
    // Only the named entry is changed, so the refusal must name that path and no other.
    c.change(fake_.Find(c.path)->facts);
    EXPECT_EQ(Failure(), "refusing to install: " + c.want + kChainAdvice) << c.name;
    // A chain refusal comes before any data-dir work, so the folder is never created.
    EXPECT_EQ(fake_.Find(kDataDir), nullptr) << c.name;
  }
  // The executable is a file with a second hard link: links count only in the data
  // directory.
  fake_ = FakeTrust();
  fake_.Find(kExe)->facts.Links = 2;
  EXPECT_TRUE(Prepare());
}

TEST_F(PrepareInstallTest, UnreadableFolderInTheChain) {
  fake_ = FakeTrust();
  // The executable's parent folder has no entry in the fake, so inspecting it fails. That lookup
  // error, prefixed with the folder path, becomes the refusal reason.
  fake_.exe = std::string("C:\\Program Files\\Gone\\larkspire-agent.exe");
  fake_.Add(*fake_.exe, TrustedFile());
  EXPECT_EQ(Failure(), std::string("refusing to install: C:\\Program Files\\Gone: The system "
                                   "cannot find the file specified") +
                           kChainAdvice);
}

TEST_F(PrepareInstallTest, WhereTheExecutableLies) {
  const std::string x86 = "C:\\Program Files (x86)\\Larkspire\\larkspire-agent.exe";
  fake_.exe = x86;
  fake_.Add("C:\\Program Files (x86)", TrustedFolder());
  fake_.Add("C:\\Program Files (x86)\\Larkspire", TrustedFolder());
  fake_.Add(x86, TrustedFile());
  auto exe = Prepare();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, x86);

  // Without a 32-bit Program Files folder the same place is outside.
  fake_.known.at(KnownFolder::ProgramFilesX86) = Error::New("element not found");
  // Only C:\Program Files is named as the allowed root here, and the suggested copy target is
  // under it, not under the executable's own folder.
  EXPECT_EQ(Failure(), "refusing to install: " + x86 +
                           " is not under C:\\Program Files.\nThe service runs as LocalSystem, so "
                           "its binary must be where only administrators can write. Install with "
                           "the Larkspire installer, or copy it to "
                           "C:\\Program Files\\Larkspire\\larkspire-agent.exe and run install "
                           "from there");

  fake_ = FakeTrust();
  fake_.exe = std::string("C:\\Users\\me\\Downloads\\larkspire-agent.exe");
  EXPECT_EQ(Failure(),
            "refusing to install: C:\\Users\\me\\Downloads\\larkspire-agent.exe is not under "
            "C:\\Program Files.\nThe service runs as LocalSystem, so its binary must be where "
            "only administrators can write. Install with the Larkspire installer, or copy it to "
            "C:\\Program Files\\Larkspire\\larkspire-agent.exe and run install from there");
}

TEST_F(PrepareInstallTest, SystemLookupsFail) {
  // An executable lookup error comes back unwrapped, while known-folder failures are prefixed with
  // the folder that was being found.
  fake_.exe = Error::New("no image");
  EXPECT_EQ(Failure(), "no image");
  fake_ = FakeTrust();
  fake_.known.at(KnownFolder::ProgramFiles) = Error::New("element not found");
  EXPECT_EQ(Failure(), "find Program Files: element not found");
  fake_ = FakeTrust();
  fake_.known.at(KnownFolder::ProgramData) = Error::New("element not found");
  EXPECT_EQ(Failure(), "find ProgramData: element not found");
}

// A data dir passes only when its absolute form is exactly one level below ProgramData. Case
// differences, a trailing separator and forward slashes are accepted. The created folder keeps the
// given case, with the trailing separator trimmed and the slashes turned into backslashes.
TEST_F(PrepareInstallTest, DataDirPlace) {
  const struct {
    const char* data_dir;
    const char* absolute;  // null: refused
  } cases[] = {
      {"C:\\ProgramData\\Larkspire", "C:\\ProgramData\\Larkspire"},
      {"c:\\programdata\\larkspire\\", "c:\\programdata\\larkspire"},
      {"C:/ProgramData/Other", "C:\\ProgramData\\Other"},
      {"C:\\ProgramData", nullptr},
      {"C:\\ProgramData\\A\\B", nullptr},
      {"C:\\ProgramData\\..\\Larkspire", nullptr},
      {"Larkspire", nullptr},  // relative to C:\Users\me
  };
  for (const auto& [data_dir, absolute] : cases) {
    fake_ = FakeTrust();
    auto r = Prepare(data_dir);
    if (absolute) {
      EXPECT_TRUE(r) << data_dir << ": " << r.error().message();
      EXPECT_NE(fake_.Find(absolute), nullptr) << data_dir;
    } else {
      // The refusal shows the path as fake_.Absolute returns it, not as given, so the relative and
      // dotted cases are compared after that conversion.
      const std::string shown = *fake_.Absolute(data_dir);
      EXPECT_EQ(r.error().message(), "refusing to install: data dir " + shown +
                                         " must be a folder directly inside C:\\ProgramData, "
                                         "such as the default C:\\ProgramData\\Larkspire")
          << data_dir;
    }
  }
}

// An existing data dir that is a link, a plain file or owned by a user account is renamed to
// kAside along with its content. One note gives the reason, and a new folder is made in its place.
TEST_F(PrepareInstallTest, UnsafeDataDirIsMovedAside) {
  const struct {
    const char* name;
    fileFacts facts;
    std::string reason;
  } cases[] = {
      {"junction",
       {.Owner = std::string(kAdministratorsSID), .Attributes = 0x410},
       "C:\\ProgramData\\Larkspire is a link"},
      {"plain file", TrustedFile(), "C:\\ProgramData\\Larkspire is not a folder"},
      {"user-owned folder",
       {.Owner = kUserSID, .Attributes = kAttributeDirectory, .ACEs = ProtectedACEs()},
       std::string("C:\\ProgramData\\Larkspire is owned by ") + kUserSID +
           ", not SYSTEM, Administrators or TrustedInstaller"},
  };
  for (const auto& c : cases) {
    fake_ = FakeTrust();
    fake_.Add(kDataDir, c.facts);
    // This user-owned file must move with the renamed folder and be absent from the new one.
    fake_.Add(std::string(kDataDir) + "\\planted.dll", {.Owner = kUserSID});
    auto r = Prepare();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(out_.str(), std::string("Moved C:\\ProgramData\\Larkspire aside to ") + kAside +
                              ", because it was not safe to use: " + c.reason + "\n")
        << c.name;
    // Two access entries show the new folder carries the data-dir descriptor.
    EXPECT_EQ(Facts(kDataDir).ACEs.size(), 2u) << c.name;
    EXPECT_EQ(fake_.Find(std::string(kDataDir) + "\\planted.dll"), nullptr) << c.name;
    EXPECT_NE(fake_.Find(std::string(kAside) + "\\planted.dll"), nullptr) << c.name;
  }
}

// A folder that passes the checks is kept and its security reset in place: its owner becomes
// Administrators, while files inside keep their own owners.
TEST_F(PrepareInstallTest, TrustedDataDirIsAdoptedAndReset) {
  fake_.Add(kDataDir, TrustedFolder());
  fake_.Add(std::string(kDataDir) + "\\config.json", TrustedFile());
  fake_.Add(std::string(kDataDir) + "\\tmp", TrustedFolder());
  // A folder with four links is accepted, so the hard-link rule applies to files only.
  fake_.Find(std::string(kDataDir) + "\\tmp")->facts.Links = 4;
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(fake_.secured, std::vector<std::string>{kDataDir});
  EXPECT_EQ(Facts(kDataDir).Owner, kAdministratorsSID);
  EXPECT_EQ(Facts(kDataDir).ACEs.size(), 2u);
  EXPECT_EQ(Facts(std::string(kDataDir) + "\\config.json").Owner, kTrustedInstallerSID);
  EXPECT_EQ(out_.str(), "");
}

// Bad content refuses the install instead of moving the folder aside, so no note is written.
TEST_F(PrepareInstallTest, DataDirContentFails) {
  const std::string dir = kDataDir;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, fileFacts>> content;
    std::string want;
  } cases[] = {
      {"user-owned file",
       {{dir + "\\config.json", {.Owner = kUserSID}}},
       "refusing to install: data dir C:\\ProgramData\\Larkspire: "
       "C:\\ProgramData\\Larkspire\\config.json is owned by S-1-5-21-1-2-3-1001, not SYSTEM, "
       "Administrators or TrustedInstaller. Remove the folder and run install again"},
      {"hard-linked file",
       {{dir + "\\agent.db",
         [] {
           // Same facts as a TrustedFile except for a second hard link.
           fileFacts f = TrustedFile();
           f.Links = 2;
           return f;
         }()}},
       "refusing to install: data dir C:\\ProgramData\\Larkspire: "
       "C:\\ProgramData\\Larkspire\\agent.db has 2 hard links. Remove the folder and run install "
       "again"},
      {"a folder's content comes before the next name",
       {{dir + "\\b.txt", {.Owner = kUserSID}},
        {dir + "\\a", TrustedFolder()},
        {dir + "\\a\\z", {.Owner = std::string(kSystemSID), .Attributes = 0x400}}},
       "refusing to install: data dir C:\\ProgramData\\Larkspire: "
       "C:\\ProgramData\\Larkspire\\a\\z is a link. Remove the folder and run install again"},
  };
  for (const auto& c : cases) {
    fake_ = FakeTrust();
    fake_.Add(kDataDir, TrustedFolder());
    for (const auto& [path, facts] : c.content) fake_.Add(path, facts);
    EXPECT_EQ(Failure(), c.want) << c.name;
    // The new owner and access list stay; the next install starts over.
    EXPECT_EQ(Facts(kDataDir).Owner, kAdministratorsSID) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
  }
}

// The expected messages show the folder's facts are read again after it is opened. A change made
// by after_open in that gap is therefore refused, and the reset is never recorded.
TEST_F(PrepareInstallTest, ResetFailures) {
  const std::string dir = kDataDir;
  const struct {
    const char* name;
    std::function<void(FakeTrust&)> setup;
    std::string want;  // after "refusing to install: data dir <dir>: "
  } cases[] = {
      {"open", [](FakeTrust& f) { f.open_error = Error::New("Access is denied"); },
       "open: Access is denied. Remove it and run install again"},
      {"set security", [](FakeTrust& f) { f.set_error = Error::New("Access is denied"); },
       "set permissions: Access is denied"},
      {"swapped for a file after the check",
       [](FakeTrust& f) {
         f.after_open = [&f](const std::string& path) { f.Find(path)->facts.Attributes = 0x20; };
       },
       dir + " is not a folder. Remove it and run install again"},
      {"owner changed after the check",
       [](FakeTrust& f) {
         f.after_open = [&f](const std::string& path) { f.Find(path)->facts.Owner = kUserSID; };
       },
       dir + " is owned by " + kUserSID +
           ", not SYSTEM, Administrators or TrustedInstaller. Remove it and run install again"},
  };
  for (const auto& c : cases) {
    fake_ = FakeTrust();
    fake_.Add(kDataDir, TrustedFolder());
    c.setup(fake_);
    EXPECT_EQ(Failure(), "refusing to install: data dir " + dir + ": " + c.want) << c.name;
    // secured stays empty in every case, so none of these failures counts as a finished reset.
    EXPECT_TRUE(fake_.secured.empty()) << c.name;
  }
}

TEST_F(PrepareInstallTest, MoveAsideFailures) {
  const std::string prefix = "refusing to install: data dir C:\\ProgramData\\Larkspire: ";
  const std::string reason = "C:\\ProgramData\\Larkspire is not a folder";
  fake_.Add(kDataDir, TrustedFile());
  // A failed rename reports both the original reason and the rename error.
  fake_.rename_error = Error::New("Access is denied");
  EXPECT_EQ(Failure(), prefix + "it is not safe to use (" + reason +
                           ") and could not be moved aside (Access is denied). Remove it and run "
                           "install again");

  // Another program puts a file back after every move aside.
  fake_.rename_error = {};
  int moves = 0;
  // Each rename puts a file back at the old name and moves the clock one second, so every try
  // needs and gets a new aside name.
  fake_.after_rename = [&](const std::string& from) {
    ++moves;
    fake_.now += std::chrono::seconds(1);
    fake_.Add(from, TrustedFile());
  };
  EXPECT_EQ(Failure(), prefix +
                           "it keeps being recreated by another program. Remove it and run "
                           "install again");
  // The third recreation ends the attempts: three renames, three notes, then the refusal.
  EXPECT_EQ(moves, 3);
  EXPECT_EQ(out_.str(),
            "Moved C:\\ProgramData\\Larkspire aside to C:\\ProgramData\\Larkspire.untrusted-"
            "1700000000, because it was not safe to use: " +
                reason +
                "\n"
                "Moved C:\\ProgramData\\Larkspire aside to C:\\ProgramData\\Larkspire.untrusted-"
                "1700000001, because it was not safe to use: " +
                reason +
                "\n"
                "Moved C:\\ProgramData\\Larkspire aside to C:\\ProgramData\\Larkspire.untrusted-"
                "1700000002, because it was not safe to use: " +
                reason + "\n");

  fake_ = FakeTrust();
  // A create failure comes back with only the data-dir prefix and no advice.
  fake_.create_error = Error::New("Access is denied");
  EXPECT_EQ(Failure(), prefix + "Access is denied");
}

}  // namespace
}  // namespace larkspire::svc
