// The Win32 side of the install checks, against the real system (Wine in scripts/test).
// Wine reports its own user as every file's owner and does not keep a descriptor given
// at creation (see the notes on Wine in the project's shared documents): the tests read
// what the calls return and skip the steps that need real access lists.
#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "svc/folder_trust.h"
#include "svc/install_prepare.h"
#include "test_support/temp_dir.h"

namespace larkspire::svc {
namespace {

using namespace trust;

// Access mask expected on each of the data-dir descriptor's two entries.
constexpr std::uint32_t kFileAllAccess = 0x1F01FF;

// Each test gets the real TrustSystem and its own temporary folder.
class Win32TrustTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return PathString(tmp_.path() / name); }
  std::unique_ptr<TrustSystem> sys_ = systemTrust();
  TempDir tmp_;
};

TEST_F(Win32TrustTest, ReadsFactsOfFilesAndFolders) {
  std::ofstream(tmp_.path() / "file.txt") << "x";
  // Owners differ between systems, so only the SID form of the owner and of each allow entry is
  // checked.
  auto folder = inspect(*sys_, PathString(tmp_.path()));
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->Folder());
  EXPECT_EQ(folder->Attributes & kAttributeReparsePoint, 0u);
  EXPECT_TRUE(folder->Owner.starts_with("S-1-")) << folder->Owner;
  EXPECT_FALSE(folder->NoDACL);
  ASSERT_FALSE(folder->ACEs.empty());
  for (const aceInfo& ace : folder->ACEs) {
    if (ace.Type == kAccessAllowedAce) {
      EXPECT_TRUE(ace.SID.starts_with("S-1-")) << ace.SID;
    }
  }

  auto file = inspect(*sys_, Path("file.txt"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->Folder());
  EXPECT_EQ(file->Links, 1u);

  // A missing path gives a NotFound error whose message starts with the path and carries no "open
  // " step name.
  auto gone = inspect(*sys_, Path("gone"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(errors::NotFound())) << gone.error().message();
  EXPECT_TRUE(gone.error().message().starts_with(Path("gone") + ": ")) << gone.error().message();
  EXPECT_EQ(gone.error().message().find("open "), std::string::npos) << gone.error().message();

  // List returns bare entry names, not full paths.
  auto names = sys_->List(PathString(tmp_.path()));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"file.txt"});
}

TEST_F(Win32TrustTest, CreatesTheDataDirWithItsDescriptor) {
  auto descriptor = sys_->ParseDescriptor(kDataDirSDDL);
  ASSERT_TRUE(descriptor) << descriptor.error().message();
  const std::string dir = Path("Larkspire");
  // A false Error means success. A second create must fail with AlreadyExists rather than reuse
  // the folder.
  ASSERT_FALSE(sys_->CreateFolder(dir, **descriptor));
  Error again = sys_->CreateFolder(dir, **descriptor);
  EXPECT_TRUE(again.Is(AlreadyExists())) << again.message();

  auto opened = sys_->OpenSecured(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto through_handle = (*opened)->Facts();
  ASSERT_TRUE(through_handle) << through_handle.error().message();
  EXPECT_TRUE(through_handle->Folder());
  // The SetSecurity result is kept and only judged after the rename, since some systems refuse it.
  Error set = (*opened)->SetSecurity(**descriptor);
  // Closes the handle so the rename that follows is not blocked by it.
  opened->reset();

  ASSERT_FALSE(sys_->Rename(dir, dir + ".untrusted-1")) << "renamed after the handle closed";
  auto moved = inspect(*sys_, dir + ".untrusted-1");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(moved->Folder());
  EXPECT_FALSE(inspect(*sys_, dir));

  if (set || moved->Owner != kAdministratorsSID) {
    GTEST_SKIP() << "this system does not keep the descriptor (Wine reports its own user as "
                    "owner): "
                 << (set ? set.message() : moved->Owner);
  }
  // Exactly two allow entries, SYSTEM then Administrators, each with full access, in that order.
  const std::vector<std::pair<std::string, std::uint32_t>> want{
      {std::string(kSystemSID), kFileAllAccess}, {std::string(kAdministratorsSID), kFileAllAccess}};
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const aceInfo& ace : moved->ACEs) got.emplace_back(ace.SID, ace.Mask);
  EXPECT_EQ(got, want);
}

TEST_F(Win32TrustTest, DataDirMustBeDirectlyInsideProgramData) {
  auto program_data = sys_->KnownFolderPath(KnownFolder::ProgramData);
  ASSERT_TRUE(program_data) << program_data.error().message();
  // A trailing backslash is accepted and dropped from the returned path.
  auto inside = placeDataDir(*sys_, *program_data + "\\Larkspire\\");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, *program_data + "\\Larkspire");

  auto outside = placeDataDir(*sys_, "C:\\Elsewhere\\Larkspire");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "refusing to install: data dir C:\\Elsewhere\\Larkspire must be a folder directly "
            "inside " +
                *program_data + ", such as the default " + *program_data + "\\Larkspire");
}

TEST_F(Win32TrustTest, RefusesAnExecutableOutsideProgramFiles) {
  auto exe = sys_->ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  // winParts must be able to split the running program's own path.
  EXPECT_TRUE(exe->ends_with("test_svc_trust.exe")) << *exe;
  EXPECT_TRUE(winParts(*exe).has_value()) << *exe;
  auto program_files = sys_->KnownFolderPath(KnownFolder::ProgramFiles);
  ASSERT_TRUE(program_files) << program_files.error().message();

  // The running program is not under Program Files, so the real prepareInstall refuses before
  // creating the data dir.
  auto r = prepareInstall(PathString(tmp_.path() / "Larkspire"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("refusing to install: " + *exe + " is not under " +
                                              *program_files + ".\n"))
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "Larkspire"));
}

}  // namespace
}  // namespace larkspire::svc
