// Open codes on the fake clock: rotation, the file, several live codes, failed writes.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/task_group.h"
#include "localui/open_codes.h"
#include "test_support/temp_dir.h"

namespace larkspire::localui {
namespace {

using namespace std::chrono_literals;

// Accepts exactly 48 characters, all lowercase hex digits; upper case, any other character or any
// other length fails the check.
bool isCode(const std::string& s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test gets a fresh temp dir and an OpenCodes writing "ui-token" there with a 60 s lifetime
// on a fake clock, so rotation and expiry move only when the test advances the clock.
class OpenCodesTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "ui-token"; }
  std::string code() const { return *ReadFile(file()); }

  TempDir dir;
  FakeClock clock;
  bool fail = false;  // the next writes fail
  // Members start in declaration order, so dir, clock and fail already exist when this initializer
  // calls file() and stores a lambda that reads fail.
  OpenCodes codes{{.path = file(),
                   .ttl = 60s,
                   .clock = &clock,
                   .write = [this](const std::filesystem::path& p, std::string_view text) {
                     // Writes go through writePrivate until a test sets fail; then every write
                     // returns the error without touching the disk.
                     return fail ? Error::New("disk full") : writePrivate(p, text);
                   }}};
};

TEST_F(OpenCodesTest, RunRotatesEveryHalfLifeAndRemovesTheFile) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error ran;
  TaskGroup task;
  task.Go([&, ctx = ctx] { ran = codes.Run(ctx); });
  // Run has written its first code by the time it goes to sleep, so once one sleeper waits, the
  // file holds a code.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const std::string first = code();
  EXPECT_TRUE(isCode(first));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"ui-token"}) << "no temporary left";

  // The next wake is half the 60 s lifetime; Run rotates and sleeps again, and the earlier code
  // stays redeemable.
  ASSERT_TRUE(clock.AdvanceToNextWake());  // 30 s
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const std::string second = code();
  EXPECT_NE(second, first);
  // Both are live: the older one for another 30 s.
  EXPECT_TRUE(codes.Redeem(first));
  // A redeemed code is used up, so redeeming the same code again fails.
  EXPECT_FALSE(codes.Redeem(first));
  const std::string third = code();
  EXPECT_NE(third, second) << "redemption writes a fresh code";
  EXPECT_TRUE(codes.Redeem(second));

  // Cancelling makes Run return with no error and remove the code file.
  cancel();
  task.Wait();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(OpenCodesTest, CodesExpire) {
  // Rotate returns an empty Error on success, so ASSERT_FALSE means the write worked.
  ASSERT_FALSE(codes.Rotate());
  const std::string code1 = code();
  clock.Advance(60s);
  // A code written at t is refused at exactly t+60 s. A code redeemed 59 s after it was written
  // still succeeds.
  EXPECT_FALSE(codes.Redeem(code1)) << "expiry is not after now";
  ASSERT_FALSE(codes.Rotate());
  clock.Advance(59s);
  EXPECT_TRUE(codes.Redeem(code()));
  EXPECT_FALSE(codes.Redeem(""));
  // Empty input and a 47-character prefix of a live code are both refused.
  EXPECT_FALSE(codes.Redeem(code().substr(0, 47)));
}

TEST_F(OpenCodesTest, FailedWriteKeepsThePreviousCode) {
  ASSERT_FALSE(codes.Rotate());
  const std::string kept = code();
  fail = true;
  // Rotate hands back the write error, and the file keeps the previous code.
  EXPECT_EQ(codes.Rotate().message(), "disk full");
  EXPECT_EQ(code(), kept);
  // Redeeming still works; the rotation after it fails and is only logged.
  EXPECT_TRUE(codes.Redeem(kept));
  EXPECT_EQ(code(), kept);
  EXPECT_FALSE(codes.Redeem(kept)) << "used up although the file could not change";

  fail = true;
  // With every write failing, not even the first code can be written, so Run returns that error
  // instead of serving, even on a context that is never cancelled.
  OpenCodes none({.path = file(), .clock = &clock, .write = [](auto&&...) {
                    return Error::New("read-only");
                  }});
  EXPECT_EQ(none.Run(Context::Background()).message(), "read-only");
}

TEST(WritePrivateTest, ReplacesAtomicallyAndCleansUp) {
  TempDir dir;
  const auto path = dir.path() / "ui-token";
  ASSERT_FALSE(writePrivate(path, "one"));
  ASSERT_FALSE(writePrivate(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"ui-token"});
  // A folder in the way: the rename fails and the temporary file goes.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_TRUE(writePrivate(blocked, "x"));
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"blocked", "ui-token"}));
  EXPECT_TRUE(writePrivate(dir.path() / "missing" / "f", "x"));
}

TEST(NewTokenTest, Form) {
  const std::string a = NewToken(), b = NewToken();
  EXPECT_TRUE(isCode(a));
  EXPECT_NE(a, b);
  EXPECT_TRUE(SameSecret(a, a));
  EXPECT_FALSE(SameSecret(a, b));
  EXPECT_FALSE(SameSecret(a, a.substr(1)));
}

}  // namespace
}  // namespace larkspire::localui
