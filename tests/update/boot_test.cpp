// The first starts of a fresh release: counting, rollback, and the health marks.
#include "update/boot.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/temp_dir.h"

namespace larkspire::update {
namespace {

using namespace std::chrono_literals;

State fresh(std::string target) {
  State s;
  s.TargetVersion = std::move(target);
  s.PreviousVersion = "1.1.0";
  s.BackupPath = "/opt/larkspire/larkspire-agent.previous";
  return s;
}

class BootTest : public ::testing::Test {
 protected:
  void put(const State& s) {
    ASSERT_FALSE(store_.Update([&](State& st) -> Error {
      st = s;
      return {};
    }));
  }
  State load() { return *store_.Load(); }
  BootResult boot(const std::string& version) {
    return Boot(store_, version, [this](const std::filesystem::path& backup) {
      restored_.push_back(PathString(backup));
      return restore_err_;
    });
  }

  TempDir dir_;
  Store store_{dir_.path() / "update-state.json"};
  std::vector<std::string> restored_;
  Error restore_err_;
};

TEST_F(BootTest, TheThirdUnprovenStartRollsBack) {
  put(fresh("1.2.0"));
  for (int64_t attempt : {1, 2}) {
    auto r = boot("1.2.0");
    EXPECT_FALSE(r.rolled_back);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(load().BootAttempts, attempt);
  }
  auto r = boot("1.2.0");
  EXPECT_TRUE(r.rolled_back);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(restored_, std::vector<std::string>{"/opt/larkspire/larkspire-agent.previous"});
  State s = load();
  EXPECT_EQ(s.TargetVersion, "");
  EXPECT_EQ(s.BootAttempts, 0);
  EXPECT_EQ(s.SkipVersions, std::vector<std::string>{"1.2.0"});

  // The previous version starts with nothing left to count.
  EXPECT_FALSE(boot("1.1.0").rolled_back);
  EXPECT_EQ(load(), s);
}

TEST_F(BootTest, StartsThatDoNotCount) {
  struct Case {
    const char* name;
    State before;
    std::string running;
    State after;
  };
  State healthy = fresh("1.2.0");
  healthy.Healthy = true;
  healthy.BootAttempts = 2;
  State other = fresh("1.2.0");
  other.BootAttempts = 1;
  State other_after = other;
  other_after.TargetVersion = "";
  const Case cases[] = {
      {"no target", State{}, "1.2.0", State{}},
      {"proven healthy", healthy, "1.2.0", healthy},
      {"the replacement never took effect", other, "1.1.0", other_after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.before);
    auto r = boot(c.running);
    EXPECT_FALSE(r.rolled_back);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(load(), c.after);
  }
  EXPECT_TRUE(restored_.empty());
}

TEST_F(BootTest, AFailedRestoreIsRetriedAtTheNextStart) {
  State s = fresh("1.2.0");
  s.BootAttempts = 2;
  put(s);
  restore_err_ = Error::New("open backup: No such file or directory");
  auto r = boot("1.2.0");
  EXPECT_FALSE(r.rolled_back);
  EXPECT_EQ(r.err.message(), "rollback: open backup: No such file or directory");
  EXPECT_EQ(load(), s);
  restore_err_ = {};
  EXPECT_TRUE(boot("1.2.0").rolled_back);
}

TEST_F(BootTest, AStateThatCannotBeSavedAfterTheRestoreSaysSo) {
  State s = fresh("1.2.0");
  s.BootAttempts = 2;
  put(s);
  // The write's temporary file cannot be made where a folder of its name stands.
  std::filesystem::create_directory(dir_.path() / "update-state.json.tmp");
  auto r = boot("1.2.0");
  EXPECT_TRUE(r.rolled_back);
  EXPECT_EQ(
      r.err.message().rfind("previous binary restored but the update state was not saved: ", 0), 0u)
      << r.err.message();
}

TEST_F(BootTest, HealthMarksOnlyTheUnprovenTarget) {
  put(fresh("1.2.0"));
  EXPECT_FALSE(store_.Update(MarkHealthy("1.1.0")));
  EXPECT_FALSE(load().Healthy);
  EXPECT_FALSE(store_.Update(MarkHealthy("1.2.0")));
  EXPECT_TRUE(load().Healthy);
  State marked = load();
  EXPECT_TRUE(MarkHealthy("1.2.0")(marked).Is(ErrNoChange()));

  put(fresh("1.2.0"));
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  std::thread t([&, ctx = ctx] { err = HealthyAfter(ctx, store_, "1.2.0", 10min, clock); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(10min - 1s);
  EXPECT_FALSE(load().Healthy);
  ASSERT_TRUE(clock.AdvanceToNextWake());
  t.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(load().Healthy);

  // Stopped first: nothing marked, the context's error.
  put(fresh("1.2.0"));
  std::thread stopped([&, ctx = ctx] { err = HealthyAfter(ctx, store_, "1.2.0", 10min, clock); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  stopped.join();
  EXPECT_TRUE(err.Is(errors::Canceled()));
  EXPECT_FALSE(load().Healthy);
}

}  // namespace
}  // namespace larkspire::update
