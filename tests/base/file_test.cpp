/*
 * Checks the file helpers. WriteFileAtomic returns an empty Error on success and writes through a
 * sibling temporary named with .tmp. The test also covers ReadFile, the piecewise FileReader, and
 * the UTF-8 path conversions U8Path and PathString.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace larkspire {
namespace {

TEST(File, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "config.json";
  ASSERT_FALSE(WriteFileAtomic(target, "one"));
  ASSERT_FALSE(WriteFileAtomic(target, "two"));
  auto got = ReadFile(target);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "two");
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
#ifndef _WIN32
  // Outside Windows, the written file can be read and written by its owner only.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(File, MissingFileIsNotFoundWithItsName) {
  TempDir dir;
  auto got = ReadFile(dir.path() / "absent");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::NotFound()));
  EXPECT_NE(got.error().message().find("absent"), std::string::npos);
}

TEST(File, ReaderGivesTheFileInPiecesThenTheEnd) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + ",";
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "doc", data));
  auto reader = FileReader::Open(dir.path() / "doc");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->Size(), data.size());
  std::string got;
  char buf[1000];
  for (;;) {
    // The data is 3890 bytes: 10 one-digit, 90 two-digit and 900 three-digit numbers, each with a
    // comma. Full reads would give 1000, 1000, 1000, 890 and then 0.
    auto n = reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(*reader->Read(buf, sizeof buf), 0u) << "the end stays the end";

  auto absent = FileReader::Open(dir.path() / "absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(errors::NotFound())) << absent.error().message();
}

TEST(File, WriteIntoMissingFolderFailsCleanly) {
  TempDir dir;
  Error err = WriteFileAtomic(dir.path() / "no" / "such" / "file", "x");
  ASSERT_TRUE(err);
  // The error names the temporary file, because creating it is the step that fails.
  EXPECT_NE(err.message().find("file.tmp"), std::string::npos);
}

TEST(File, UTF8PathsRoundTrip) {
  TempDir dir;
  const fs::path p = dir.path() / U8Path(
                                      "Dr\xC3\xBC"
                                      "cker.txt");
  // A non-ASCII name must reach the file system intact and come back as the same UTF-8 bytes.
  ASSERT_FALSE(WriteFileAtomic(p, "x"));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_NE(PathString(p).find("Dr\xC3\xBC"
                               "cker.txt"),
            std::string::npos);
}

}  // namespace
}  // namespace larkspire
