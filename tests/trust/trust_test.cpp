/*
 * Checks the Windows path helpers and the trust rules against tables of expected results.
 * winParts, winPrefix and winAncestors get literal paths. checkTrusted gets fileFacts built from
 * TrustedFolder or TrustedFile with one entry added or one field changed, and only its message is
 * compared, an empty message meaning trusted. checkProgram runs against a FakeTrust whose
 * in-memory entries each case alters first, so the message shows which step of the chain from the
 * program up to Program Files failed.
 */
#include "trust/trust.h"

#include <gtest/gtest.h>

#include <functional>

#include "trust/fake_trust.h"

namespace larkspire::trust {
namespace {

using Parts = std::vector<std::string>;

// Forward slashes and trailing separators are accepted and dropped, while a UNC path, a . or ..
// component, an empty inner component and an empty path all give nullopt.
TEST(WinPathTest, Parts) {
  const struct {
    const char* path;
    std::optional<Parts> want;
  } cases[] = {
      {"C:\\Program Files\\Larkspire\\", Parts{"C:", "Program Files", "Larkspire"}},
      {"C:/Program Files//", Parts{"C:", "Program Files"}},
      {"C:", Parts{"C:"}},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\a\\..\\b", std::nullopt},
      {"C:\\a\\.\\b", std::nullopt},
      {"C:\\a\\\\b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(winParts(path), want) << path;
}

// winPrefix counts the components beyond base, comparing parts without regard to case, so "Program
// Files (x86)" is not under "Program Files" and a path equal to base gives nullopt. winAncestors
// lists the path and each parent up to base in the path's own spelling: the lower-case case
// against "C:\\Program Files\\" gives 1 and keeps its lower case.
TEST(WinPathTest, PrefixAndAncestors) {
  const struct {
    const char* path;
    const char* base;
    std::optional<std::size_t> extra;
    Parts ancestors;
  } cases[] = {
      {"C:\\Program Files\\Larkspire\\larkspire-agent.exe",
       "C:\\Program Files",
       2,
       {"C:\\Program Files\\Larkspire\\larkspire-agent.exe", "C:\\Program Files\\Larkspire",
        "C:\\Program Files"}},
      {"c:\\program files\\x.exe",
       "C:\\Program Files\\",
       1,
       {"c:\\program files\\x.exe", "c:\\program files"}},
      {"C:\\Program Files", "C:\\Program Files", std::nullopt, {}},
      {"C:\\Program Files (x86)\\x.exe", "C:\\Program Files", std::nullopt, {}},
      {"C:\\Users\\me\\Downloads\\x.exe", "C:\\Program Files", std::nullopt, {}},
      {"C:\\Program Files\\..\\x.exe", "C:\\Program Files", std::nullopt, {}},
      {"D:\\Program Files\\x.exe", "C:\\Program Files", std::nullopt, {}},
  };
  for (const auto& [path, base, extra, ancestors] : cases) {
    EXPECT_EQ(winPrefix(path, base), extra) << path;
    EXPECT_EQ(winAncestors(path, base), ancestors) << path;
  }
}

// with appends entries and changed edits fields, both on copies, so folder and file stay the
// trusted baselines for every case.
TEST(CheckTrustedTest, Table) {
  const std::string users = kUsersSID;
  const aceInfo users_modify{kAccessAllowedAce, 0, kModify, users};
  auto with = [](fileFacts f, std::vector<aceInfo> extra) {
    f.ACEs.insert(f.ACEs.end(), extra.begin(), extra.end());
    return f;
  };
  auto changed = [](fileFacts f, auto change) {
    change(f);
    return f;
  };
  const fileFacts folder = TrustedFolder();
  const fileFacts file = TrustedFile();
  const struct {
    const char* name;
    fileFacts facts;
    // Turns on the hard-link count rule; the cases expect it to refuse a file with 2 links but not
    // a folder with 7.
    bool check_links;
    std::string want;  // empty: trusted
  } cases[] = {
      {"trusted folder", folder, false, ""},
      {"users modify", with(folder, {users_modify}), false, "X lets S-1-5-32-545 change it"},
      {"read and execute only", with(folder, {{kAccessAllowedAce, 0, kReadExecute, users}}), false,
       ""},
      {"write attributes and extended attributes only",
       with(folder, {{kAccessAllowedAce, 0, 0x110, users}}), false, ""},
      {"inherit-only full control", with(folder, {{kAccessAllowedAce, 0x0B, kFullAccess, users}}),
       false, ""},
      {"each change bit alone", with(folder, {{kAccessAllowedAce, 0, 0x00080000, users}}), false,
       "X lets S-1-5-32-545 change it"},
      {"generic write", with(folder, {{kAccessAllowedAce, 0, 0x40000000, users}}), false,
       "X lets S-1-5-32-545 change it"},
      {"deny entries are ignored", with(folder, {{1, 0, kFullAccess, users}}), false, ""},
      {"callback entry", with(folder, {{kAccessAllowedCallbackAce, 0, 0x2, users}}), false,
       "X lets S-1-5-32-545 change it"},
      {"object entry granting changes", with(folder, {{kAccessAllowedObjectAce, 0, 0x4, ""}}),
       false, "X has an unsupported access entry that grants changes"},
      {"callback object entry granting changes",
       with(folder, {{kAccessAllowedCallbackObjectAce, 0, kFullAccess, ""}}), false,
       "X has an unsupported access entry that grants changes"},
      {"object entry granting read", with(folder, {{kAccessAllowedObjectAce, 0, kReadExecute, ""}}),
       false, ""},
      {"untrusted owner", changed(folder, [](fileFacts& f) { f.Owner = kUserSID; }), false,
       "X is owned by S-1-5-21-1-2-3-1001, not SYSTEM, Administrators or TrustedInstaller"},
      {"owned by Administrators",
       changed(folder, [](fileFacts& f) { f.Owner = kAdministratorsSID; }), false, ""},
      {"creator owner on a folder",
       with(folder, {{kAccessAllowedAce, 0, kFullAccess, std::string(kCreatorOwnerSID)}}), false,
       ""},
      {"creator owner on a file",
       with(file, {{kAccessAllowedAce, 0, kFullAccess, std::string(kCreatorOwnerSID)}}), false,
       "X lets S-1-3-0 change it"},
      {"NULL access list", changed(folder, [](fileFacts& f) { f.NoDACL = true, f.ACEs.clear(); }),
       false, "X has no access list, so everyone can change it"},
      {"junction", changed(folder, [](fileFacts& f) { f.Attributes |= kAttributeReparsePoint; }),
       false, "X is a link"},
      {"owner is checked before the link",
       changed(folder, [](fileFacts& f) { f.Owner = kUserSID, f.Attributes |= 0x400; }), false,
       "X is owned by S-1-5-21-1-2-3-1001, not SYSTEM, Administrators or TrustedInstaller"},
      {"hard-linked file", changed(file, [](fileFacts& f) { f.Links = 2; }), true,
       "X has 2 hard links"},
      {"hard-linked file, links not checked", changed(file, [](fileFacts& f) { f.Links = 2; }),
       false, ""},
      {"folder with many links", changed(folder, [](fileFacts& f) { f.Links = 7; }), true, ""},
  };
  // The table fixes the rules' order and scope: the owner comes before the link attribute, deny
  // entries are ignored, callback entries count like plain allowed ones, object entries are
  // refused only when they grant changes, and inherit-only or creator-owner entries on a folder do
  // not count.
  for (const auto& c : cases) {
    EXPECT_EQ(checkTrusted("X", c.check_links, c.facts).message(), c.want) << c.name;
  }
}

// A program beside the agent, as the PDF printing runs it: the program itself and every
// folder up to Program Files must pass.
TEST(CheckProgramTest, ProgramAndItsFolders) {
  const std::string exe = "C:\\Program Files\\Larkspire\\SumatraPDF.exe";
  const std::string dir = "C:\\Program Files\\Larkspire";
  const aceInfo users_modify{kAccessAllowedAce, 0, kModify, kUsersSID};
  // change alters the fake before the check; the expected message names the first path that fails,
  // the program itself or a folder above it.
  const struct {
    const char* name;
    std::function<void(FakeTrust&)> change;
    std::string want;  // empty: trusted
  } cases[] = {
      {"trusted", [](FakeTrust&) {}, ""},
      {"owned by a user", [&](FakeTrust& f) { f.Find(exe)->facts.Owner = kUserSID; },
       exe + " is owned by S-1-5-21-1-2-3-1001, not SYSTEM, Administrators or TrustedInstaller"},
      {"a link", [&](FakeTrust& f) { f.Find(exe)->facts.Attributes |= kAttributeReparsePoint; },
       exe + " is a link"},
      {"a hard link", [&](FakeTrust& f) { f.Find(exe)->facts.Links = 2; },
       exe + " has 2 hard links"},
      {"changeable by Users",
       [&](FakeTrust& f) { f.Find(exe)->facts.ACEs.push_back(users_modify); },
       exe + " lets S-1-5-32-545 change it"},
      {"its folder changeable by Users",
       [&](FakeTrust& f) { f.Find(dir)->facts.ACEs.push_back(users_modify); },
       dir + " lets S-1-5-32-545 change it"},
      {"Program Files changeable by Users",
       [&](FakeTrust& f) { f.Find("C:\\Program Files")->facts.ACEs.push_back(users_modify); },
       "C:\\Program Files lets S-1-5-32-545 change it"},
      {"its folder a junction",
       [&](FakeTrust& f) { f.Find(dir)->facts.Attributes |= kAttributeReparsePoint; },
       dir + " is a link"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case keeps one change from leaking into the next; the program is added
    // because the constructor holds only the agent's executable.
    FakeTrust fake;
    fake.Add(exe, TrustedFile());
    c.change(fake);
    EXPECT_EQ(checkProgram(fake, exe).message(), c.want) << c.name;
  }

  // Without Add the program is missing: the error stays NotFound and its message is the program's
  // path followed by the fake's Inspect text.
  FakeTrust fake;
  Error missing = checkProgram(fake, exe);
  EXPECT_TRUE(missing.Is(errors::NotFound())) << missing.message();
  EXPECT_EQ(missing.message(), exe + ": The system cannot find the file specified");
}

// The fake knows both Program Files folders, so a program in the x86 one passes; one under the
// user's folder fails with NotUnderProgramFiles naming only the ProgramFiles path.
TEST(CheckProgramTest, WhereTheProgramLies) {
  FakeTrust fake;
  fake.Add("C:\\Program Files (x86)", TrustedFolder());
  fake.Add("C:\\Program Files (x86)\\SumatraPDF.exe", TrustedFile());
  fake.Add("C:\\Users\\me\\SumatraPDF.exe", TrustedFile());
  EXPECT_FALSE(checkProgram(fake, "C:\\Program Files (x86)\\SumatraPDF.exe"));

  Error outside = checkProgram(fake, "C:\\Users\\me\\SumatraPDF.exe");
  EXPECT_TRUE(outside.Is(NotUnderProgramFiles()));
  EXPECT_EQ(outside.message(), "C:\\Users\\me\\SumatraPDF.exe is not under C:\\Program Files");

  // With the ProgramFiles lookup turned into an error, the check fails with that error, prefixed,
  // even for a program under the x86 folder.
  fake.known.insert_or_assign(KnownFolder::ProgramFiles, Error::New("no such folder"));
  EXPECT_EQ(checkProgram(fake, "C:\\Program Files (x86)\\SumatraPDF.exe").message(),
            "find Program Files: no such folder");
}

}  // namespace
}  // namespace larkspire::trust
