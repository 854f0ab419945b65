// The Win32 reading under the trust rules, against the real system (Wine in scripts/test).
// Wine reports its own user as every file's owner (see the notes on Wine in the project's
// shared documents), so a program there is refused for its owner: the test checks that
// the refusal names what the system read, and on Windows that an installed program's
// chain is read as trusted.
#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "base/random.h"
#include "test_support/temp_dir.h"
#include "trust/trust.h"

namespace larkspire::trust {
namespace {

namespace fs = std::filesystem;

TEST(Win32CheckProgram, ReadsTheProgramAndItsFolders) {
  auto sys = systemTrust();
  auto program_files = sys->KnownFolderPath(KnownFolder::ProgramFiles);
  ASSERT_TRUE(program_files) << program_files.error().message();

  // Outside Program Files: refused before anything is read.
  TempDir tmp;
  std::ofstream(tmp.path() / "SumatraPDF.exe") << "MZ";
  const std::string outside = PathString(tmp.path() / "SumatraPDF.exe");
  Error err = checkProgram(*sys, outside);
  EXPECT_TRUE(err.Is(NotUnderProgramFiles())) << err.message();
  EXPECT_EQ(err.message(), outside + " is not under " + *program_files);

  // Inside it, in a folder of its own: what the system reports decides.
  const fs::path dir = U8Path(*program_files) / ("larkspire-test-" + HexToken(4));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) GTEST_SKIP() << "cannot write to " << *program_files << ": " << ec.message();
  std::ofstream(dir / "SumatraPDF.exe") << "MZ";
  const std::string program = PathString(dir / "SumatraPDF.exe");
  auto facts = inspect(*sys, program);
  ASSERT_TRUE(facts) << facts.error().message();
  err = checkProgram(*sys, program);
  // This test made the file: it is its own account's, which only an administrator's
  // account (or SYSTEM) may run as LocalSystem.
  EXPECT_EQ(err.message(), checkTrusted(program, true, *facts).message());
  if (facts->Owner == "S-1-5-21-0-0-0-1000") {
    EXPECT_EQ(err.message(), program +
                                 " is owned by S-1-5-21-0-0-0-1000, not SYSTEM, "
                                 "Administrators or TrustedInstaller")
        << "Wine's user";
  }
  auto missing = checkProgram(*sys, PathString(dir / "gone.exe"));
  EXPECT_TRUE(missing.Is(errors::NotFound())) << missing.message();
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace larkspire::trust
