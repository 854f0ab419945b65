/*
 * Exercises Store, which keeps the updater's State in one JSON file. Load reads the file, Update
 * runs a callback on the loaded State and writes the result back, and Accept records, per channel,
 * the newest manifest seen. Each fixture test gets a fresh TempDir, so the file starts out
 * missing. text() returns the file's raw bytes, which lets the tests pin the exact written form
 * and show that refused, no-change and damaged-file paths leave those bytes as they were.
 * Reloading through a second Store stands in for the next process reading the state.
 */
#include "update/state.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "test_support/temp_dir.h"

namespace larkspire::update {
namespace {

// Builds a manifest for the rollback tests. A null released_at leaves ReleasedAt empty, which is
// the case Accept rejects with "has no released_at". The dereference assumes the literal parses.
Manifest manifest(const char* channel, const char* version, const char* released_at) {
  Manifest m;
  m.Channel = channel;
  m.Version = version;
  if (released_at) m.ReleasedAt = *ParseRFC3339Zoned(released_at);
  return m;
}

class StateStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "update-state.json"; }
  std::string text() const {
    auto t = ReadFile(file());
    // A read error comes back as "<message>", so an expectation on a missing file fails with a
    // readable value instead of dereferencing an empty result.
    return t ? *t : "<" + t.error().message() + ">";
  }

  // dir_ must stay declared before store_, because store_'s initializer calls file(), which reads
  // dir_. Reordering them would call path() on a member not yet constructed.
  TempDir dir_;
  Store store_{file()};
};

TEST_F(StateStore, MissingFileIsEmptyAndTheFileFormIsFixed) {
  auto empty = store_.Load();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, State{});

  ASSERT_FALSE(store_.Update([](State& s) {
    s.TargetVersion = "1.2.0";
    s.PreviousVersion = "1.1.0";
    s.BackupPath = "/opt/larkspire-agent.previous";
    s.BootAttempts = 2;
    return Error();
  }));
  // Keys are written in a fixed order with two-space indentation. An empty skip list is written as
  // null, and an empty accepted map is left out altogether, as its appearance in the next
  // expectation shows.
  EXPECT_EQ(text(),
            "{\n"
            "  \"target_version\": \"1.2.0\",\n"
            "  \"previous_version\": \"1.1.0\",\n"
            "  \"backup_path\": \"/opt/larkspire-agent.previous\",\n"
            "  \"boot_attempts\": 2,\n"
            "  \"healthy\": false,\n"
            "  \"skip_versions\": null\n"
            "}");

  ASSERT_FALSE(store_.Update([](State& s) {
    s.Healthy = true;
    addSkipVersion(s, "1.0.1");
    // staging is inserted first, yet the file lists latest first, so accepted entries come out
    // ordered by channel name. The +02:00 offset and the half second survive in the written time.
    s.Accepted["staging"] = Seen{"1.3.0-rc.1", *ParseRFC3339Zoned("2026-06-16T09:56:02.5+02:00")};
    s.Accepted["latest"] = Seen{"1.2.0", *ParseRFC3339Zoned("2026-06-01T00:00:00Z")};
    return Error();
  }));
  EXPECT_EQ(text(),
            "{\n"
            "  \"target_version\": \"1.2.0\",\n"
            "  \"previous_version\": \"1.1.0\",\n"
            "  \"backup_path\": \"/opt/larkspire-agent.previous\",\n"
            "  \"boot_attempts\": 2,\n"
            "  \"healthy\": true,\n"
            "  \"skip_versions\": [\n"
            "    \"1.0.1\"\n"
            "  ],\n"
            "  \"accepted\": {\n"
            "    \"latest\": {\n"
            "      \"version\": \"1.2.0\",\n"
            "      \"released_at\": \"2026-06-01T00:00:00Z\"\n"
            "    },\n"
            "    \"staging\": {\n"
            "      \"version\": \"1.3.0-rc.1\",\n"
            "      \"released_at\": \"2026-06-16T09:56:02.5+02:00\"\n"
            "    }\n"
            "  }\n"
            "}");
  // Another Store over the same file (the next process) reads the same state.
  Store reopened(file());
  auto back = reopened.Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, store_.Load().value());
  EXPECT_EQ(back->Accepted.at("staging").ReleasedAt.offset_seconds, 7200);
}

TEST_F(StateStore, UpdateWritesOnlyAChange) {
  ASSERT_FALSE(store_.Update([](State& s) {
    s.TargetVersion = "1.2.0";
    return Error();
  }));
  const std::string before = text();
  bool called = false;
  EXPECT_FALSE(store_.Update([&](State& s) {
    called = true;
    s.TargetVersion = "changed but not kept";
    // ErrNoChange makes Update drop the callback's edits and report success without writing. The
    // callback still runs, which called confirms.
    return ErrNoChange();
  }));
  EXPECT_TRUE(called);
  EXPECT_EQ(text(), before);
  const Error refused = Error::New("refused");
  const Error err = store_.Update([&](State& s) {
    s.TargetVersion = "changed but not kept";
    return refused;
  });
  // Any other error from the callback is returned to the caller, matched here with Is, and the
  // file keeps its previous bytes.
  EXPECT_TRUE(err.Is(refused));
  EXPECT_EQ(text(), before);

  // No change to a missing file writes none.
  std::filesystem::remove(file());
  EXPECT_FALSE(store_.Update([](State&) { return ErrNoChange(); }));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StateStore, DamagedFileIsNeverOverwritten) {
  // Each entry fails a different way: truncated JSON, not JSON, an array instead of an object, a
  // string where a number is expected, and a released_at that is not a time.
  for (const std::string damaged :
       {"{\"target_version\": ", "not json", "[]", "{\"boot_attempts\": \"2\"}",
        "{\"accepted\": {\"latest\": {\"released_at\": \"soon\"}}}"}) {
    ASSERT_FALSE(WriteFileAtomic(file(), damaged));
    EXPECT_FALSE(store_.Load()) << damaged;
    bool called = false;
    const Error err = store_.Update([&](State&) {
      called = true;
      return Error();
    });
    // Update refuses to start on a file it cannot read, so the callback never gets a default State
    // that would then replace the damaged file.
    EXPECT_TRUE(err) << damaged;
    EXPECT_FALSE(called) << damaged;
    EXPECT_TRUE(store_.Accept("latest", manifest("latest", "1.0.0", "2026-01-01T00:00:00Z")));
    EXPECT_EQ(text(), damaged);
  }
}

TEST_F(StateStore, LeftoverTemporaryFileIsOverwritten) {
  const auto tmp = dir_.path() / "update-state.json.tmp";
  ASSERT_FALSE(WriteFileAtomic(dir_.path() / "other", "x"));
  std::filesystem::rename(dir_.path() / "other", tmp);
  // A stale file at the temporary name does not stop Accept from writing, and it is gone
  // afterwards.
  ASSERT_FALSE(store_.Accept("latest", manifest("latest", "1.0.0", "2026-01-01T00:00:00Z")));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(store_.Load()->Accepted.at("latest").Version, "1.0.0");
}

TEST_F(StateStore, AcceptRefusesRollbackPerChannel) {
  const std::string older = "manifest is older than one already accepted";
  const struct {
    const char* name;
    Manifest m;
    const char* channel;
    std::string error;  // empty: accepted and recorded
  } steps[] = {
      {"first on latest", manifest("latest", "1.2.0", "2026-06-16T09:56:02.5+02:00"), "latest", ""},
      {"the same again", manifest("latest", "1.2.0", "2026-06-16T09:56:02.5+02:00"), "latest", ""},
      {"released before", manifest("latest", "1.3.0", "2026-06-16T07:56:02Z"), "latest",
       older + ": 1.3.0 released 2026-06-16 07:56:02 +0000 UTC, accepted 1.2.0 released "
               "2026-06-16 09:56:02.5 +0200 +0200"},
      {"same instant, another version", manifest("latest", "1.1.0", "2026-06-16T08:56:02.5+01:00"),
       "latest", older + ": 1.1.0 has the same released_at as accepted 1.2.0"},
      {"another channel has its own record", manifest("staging", "1.0.0", "2020-01-01T00:00:00Z"),
       "staging", ""},
      {"signed for another channel", manifest("staging", "9.0.0", "2030-01-01T00:00:00Z"), "latest",
       "manifest is signed for channel \"staging\", fetched from channel \"latest\""},
      {"no released_at", manifest("latest", "9.0.0", nullptr), "latest",
       "manifest 9.0.0 has no released_at"},
      {"released later, lower version", manifest("latest", "1.1.5", "2026-07-01T00:00:00-05:30"),
       "latest", ""},
  };
  // The steps share one store and run in order, each judged against the record the earlier ones
  // left. "released before" is 07:56:02Z against the accepted 09:56:02.5+02:00, which is
  // 07:56:02.5Z. That is half a second earlier, so the higher 1.3.0 is refused. 08:56:02.5+01:00
  // is that same instant and is refused because its version differs. 1.1.5, released later, is
  // accepted though lower, so release time, not version, orders a channel.
  for (const auto& s : steps) {
    const Error err = store_.Accept(s.channel, s.m);
    if (s.error.empty()) {
      ASSERT_FALSE(err) << s.name << ": " << err.message();
      // Recorded as given, and kept across a reload by another Store.
      auto st = Store(file()).Load();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Accepted.at(s.channel), (Seen{s.m.Version, *s.m.ReleasedAt})) << s.name;
    } else {
      ASSERT_TRUE(err) << s.name;
      EXPECT_EQ(err.message(), s.error) << s.name;
      // rfind(older, 0) == 0 is a starts-with test: exactly the messages that begin with the
      // older-manifest text must match ErrOlderManifest.
      EXPECT_EQ(err.Is(ErrOlderManifest()), s.error.rfind(older, 0) == 0) << s.name;
    }
  }
  auto final_state = store_.Load();
  ASSERT_TRUE(final_state);
  EXPECT_EQ(final_state->Accepted.at("latest").Version, "1.1.5");
  EXPECT_EQ(FormatRFC3339(final_state->Accepted.at("latest").ReleasedAt),
            "2026-07-01T00:00:00-05:30");
  EXPECT_EQ(final_state->Accepted.at("staging").Version, "1.0.0");
}

TEST(State, SkipVersionsKeepsTheNewest20) {
  State s;
  // 21 additions against the cap drop the oldest, 1.0.1, leaving 1.0.2 through 1.0.21 in insertion
  // order.
  for (int i = 1; i <= 21; ++i) addSkipVersion(s, "1.0." + std::to_string(i));
  ASSERT_EQ(s.SkipVersions.size(), kMaxSkipVersions);
  EXPECT_EQ(s.SkipVersions.front(), "1.0.2");
  EXPECT_EQ(s.SkipVersions.back(), "1.0.21");
}

}  // namespace
}  // namespace larkspire::update
