// What only Windows has: junctions, and the folder's access list as the system keeps it.
#include "base/win32.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "base/file.h"
#include "printer/winspool/settings_dir.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::winspool {
namespace {

namespace fs = std::filesystem;

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Makes `link` a junction (a mount point) to the folder `target`.
Error makeJunction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return Win32Error("mkdir", ::GetLastError());
  auto h = openNoFollow(link.wstring(), GENERIC_WRITE, 0);
  if (!h) return h.error();
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  // REPARSE_DATA_BUFFER for a mount point: tag, data length, reserved, then the two
  // names' offsets and lengths, then both names with their terminating NULs.
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<BYTE> buf(8 + 8 + names);
  auto put16 = [&](size_t at, size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, sizeof w);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  if (!::DeviceIoControl(h->get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                         static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr)) {
    return Win32Error("FSCTL_SET_REPARSE_POINT", ::GetLastError());
  }
  return {};
}

class SettingsDirWin32Test : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "sumatra"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  TempDir tmp_;
};

TEST_F(SettingsDirWin32Test, JunctionsAreRemovedAsThemselves) {
  fs::create_directories(outside());
  std::ofstream(outside() / "a.txt") << "keep";
  if (Error err = makeJunction(tmp_.path() / "probe", outside())) {
    GTEST_SKIP() << "this system makes no junctions (Wine 8 has no FSCTL_SET_REPARSE_POINT): "
                 << err.message();
  }
  ASSERT_NE(::GetFileAttributesW((tmp_.path() / "probe").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
            0u);
  for (const fs::path& link : {dir(), dir() / "inner"}) {
    SCOPED_TRACE(PathString(link));
    fs::create_directories(dir());
    ASSERT_FALSE(makeJunction(link, outside()));
    Error err = secureDir(PathString(dir()));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(FileNames(dir()).empty());
    EXPECT_EQ(FileNames(outside()), std::vector<std::string>{"a.txt"});
    fs::remove(dir());
  }
}

// A scanner that holds a file of the folder open (sharing delete, as scanners do) must not
// keep the folder from being made afresh at the next start.
TEST_F(SettingsDirWin32Test, FileHeldOpenByAnotherProgramIsRemoved) {
  fs::create_directories(dir() / "inner");
  std::ofstream(dir() / "inner" / "held.txt") << "scanned";
  UniqueHandle scanner(::CreateFileW((dir() / "inner" / "held.txt").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(scanner) << Win32Error("open", ::GetLastError()).message();
  Error err = secureDir(PathString(dir()));
  if (err && underWine()) {
    GTEST_SKIP() << "here a file held open keeps its name until it is closed (Wine 8 does no "
                    "POSIX-semantics delete): "
                 << err.message();
  }
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(FileNames(dir()).empty());
  char byte = 0;
  DWORD got = 0;
  EXPECT_TRUE(::ReadFile(scanner.get(), &byte, 1, &got, nullptr)) << "the holder still reads it";
  EXPECT_EQ(byte, 's');
}

TEST_F(SettingsDirWin32Test, FolderIsOwnedByAdministratorsWithItsOwnAccessList) {
  Error err = secureDir(PathString(dir()));
  ASSERT_FALSE(err) << err.message();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir().c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalMemory<void> owned_sd(sd);
  LocalMemory<wchar_t> text;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, text.put(),
      nullptr));
  const std::string got = NarrowUTF8(text.get());
  if (underWine() && got != "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") {
    GTEST_SKIP() << "Wine does not keep a folder's security descriptor as given; it reads back "
                 << got;
  }
  EXPECT_EQ(got, "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

}  // namespace
}  // namespace larkspire::printer::winspool
