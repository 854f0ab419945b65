/*
 * Checks RotatingFile. The log file is created only on the first write, with owner-only
 * permissions. Before a line would take the file past the byte limit, the full file moves to a
 * time-named copy and only the set number of copies is kept. A line longer than the limit is still
 * written whole.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace larkspire::log {
namespace {

using namespace std::chrono_literals;

TEST(RotatingFile, OpensAtFirstWriteAndIsPrivate) {
  TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  RotatingFile file(path);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_FALSE(file.WriteLine("one\n"));
  EXPECT_EQ(*ReadFile(path), "one\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(RotatingFile, RotatesBeforeExceedingTheLimitAndKeepsThreeCopies) {
  TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  FakeClock clock;
  ASSERT_FALSE(WriteFileAtomic(path, "old-"));  // an existing file is appended to
  // The limit is 10 bytes with 3 copies kept. The clock moves 1 s before each line, so every
  // rotation gets its own copy name.
  RotatingFile file(path, 10, 3, &clock);
  for (int i = 0; i < 6; ++i) {
    clock.Advance(1s);
    ASSERT_FALSE(file.WriteLine("line" + std::to_string(i) + "\n"));  // 6 bytes each
  }
  // old- + line0 = 10 bytes; every later line starts a new file.
  const auto copies = file.Copies();
  // Five rotations leave copies holding old-line0, line1, line2, line3 and line4. Keeping three
  // drops the first two, so line2 is oldest and line4 newest.
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(*ReadFile(path), "line5\n");
  EXPECT_EQ(*ReadFile(copies.back()), "line4\n");
  EXPECT_EQ(*ReadFile(copies.front()), "line2\n");
  const std::string name = PathString(copies.back().filename());
  EXPECT_TRUE(name.starts_with("agent-")) << name;
  EXPECT_TRUE(name.ends_with(".log")) << name;
  // Copy names contain no colon, so a time in the name still makes a valid Windows file name.
  EXPECT_EQ(name.find(':'), std::string::npos) << name;
}

TEST(RotatingFile, OversizeLineIsWrittenWhole) {
  TempDir dir;
  RotatingFile file(dir.path() / "agent.log", 4, 3);
  // The line is four times over the 4-byte limit, yet it is neither split nor dropped.
  ASSERT_FALSE(file.WriteLine("longer than the limit\n"));
  EXPECT_EQ(*ReadFile(dir.path() / "agent.log"), "longer than the limit\n");
}

}  // namespace
}  // namespace larkspire::log
