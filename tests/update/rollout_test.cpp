/*
 * Checks the update rollout rules: rolloutBucket turns a computer ID and a version into a bucket
 * from 0 to 99, and Decide weighs the running version, the server's forced flag, the computer's
 * skip list and the manifest's version, min_version and rollout percent, returning whether to
 * update and a reason string. The second test is a table whose cases each isolate one rule, so
 * their order shows which rule wins when several apply.
 */
#include "update/rollout.h"

#include <gtest/gtest.h>

namespace larkspire::update {
namespace {

TEST(Rollout, BucketIsTheDigestsFirstFourBytesModulo100) {
  // SHA-256("abc:1.0.0") starts c4 55 56 66: 3293927014, bucket 14.
  EXPECT_EQ(*rolloutBucket("abc", "1.0.0"), 14);
  // Fixed per computer and version, different across versions and computers.
  EXPECT_EQ(*rolloutBucket("abc", "1.0.0"), *rolloutBucket("abc", "1.0.0"));
  // Only one of the five other versions needs a bucket other than 14, so a chance collision with
  // 14 cannot fail the test, while the same bucket for every version still would.
  int differing = 0;
  for (const char* v : {"1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.0.5"}) {
    const int b = *rolloutBucket("abc", v);
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 100);
    differing += b != 14;
  }
  EXPECT_GT(differing, 0);
}

// Precedence read from the table: a development build ("dev" or empty) wins even when forced; then
// a manifest not newer than the running version; then the skip list; then a rollout of 0; then
// running below min_version; then the forced flag; last the bucket, which is inside when below the
// percent (bucket 14 is inside at 15, outside at 14).
TEST(Rollout, DecidesByTheFirstRuleThatApplies) {
  // Computer "abc" is in bucket 14 for 1.0.0.
  struct Case {
    const char* name;
    const char* running;
    const char* version;
    // The rollout is 64-bit here, so the cases can hold any value Manifest::RolloutPercent takes.
    int64_t rollout;
    const char* min_version;
    bool forced;
    // Versions the computer rolled back; a match is exact text, so "v1.0.0" or "1.0.0-rc.1" do not
    // hold back "1.0.0".
    std::vector<std::string> skip;
    bool update;
    const char* reason;
  };
  const Case cases[] = {
      {"development build", "dev", "1.0.0", 100, "9.9.9", true, {}, false, "development build"},
      {"empty running version", "", "1.0.0", 100, "", true, {}, false, "development build"},
      {"same version", "1.0.0", "1.0.0", 100, "", false, {}, false, "manifest is not newer"},
      {"same version, forced", "1.0.0", "1.0.0", 100, "", true, {}, false, "manifest is not newer"},
      {"older version, forced",
       "1.1.0",
       "1.0.0",
       100,
       "1.2.0",
       true,
       {},
       false,
       "manifest is not newer"},
      {"release of the running pre-release is newer",
       "1.0.0-rc.1",
       "1.0.0",
       15,
       "",
       false,
       {},
       true,
       "inside rollout"},
      {"pre-release of the running version is older",
       "1.0.0",
       "1.0.0-rc.1",
       100,
       "",
       true,
       {},
       false,
       "manifest is not newer"},
      {"invalid manifest version",
       "0.9.0",
       "1.0",
       100,
       "",
       true,
       {},
       false,
       "manifest is not newer"},
      {"rolled back, forced",
       "0.9.0",
       "1.0.0",
       100,
       "",
       true,
       {"0.5.0", "1.0.0"},
       false,
       "version was rolled back on this computer"},
      {"rolled back, below min_version",
       "0.9.0",
       "1.0.0",
       100,
       "1.0.0",
       false,
       {"1.0.0"},
       false,
       "version was rolled back on this computer"},
      {"skip list matches exact text only",
       "0.9.0",
       "1.0.0",
       15,
       "",
       false,
       {"1.0.0-rc.1", "v1.0.0"},
       true,
       "inside rollout"},
      {"paused, below min_version",
       "0.9.0",
       "1.0.0",
       0,
       "1.0.0",
       false,
       {},
       false,
       "rollout paused"},
      {"paused, forced", "0.9.0", "1.0.0", 0, "", true, {}, false, "rollout paused"},
      {"1 percent, below min_version",
       "0.9.0",
       "1.0.0",
       1,
       "1.0.0",
       false,
       {},
       true,
       "below min_version"},
      {"at min_version is not below it",
       "0.9.0",
       "1.0.0",
       1,
       "0.9.0",
       false,
       {},
       false,
       "outside rollout"},
      {"forced outside the rollout",
       "0.9.0",
       "1.0.0",
       1,
       "",
       true,
       {},
       true,
       "requested by server"},
      {"bucket 14 at 15 percent", "0.9.0", "1.0.0", 15, "", false, {}, true, "inside rollout"},
      {"bucket 14 at 14 percent", "0.9.0", "1.0.0", 14, "", false, {}, false, "outside rollout"},
      {"100 percent", "0.9.0", "1.0.0", 100, "", false, {}, true, "inside rollout"},
  };
  // Only version, rollout and min_version are set on the manifest; every other field keeps its
  // default, so no other field can sway the decision.
  for (const Case& c : cases) {
    Manifest m;
    m.Version = c.version;
    m.RolloutPercent = c.rollout;
    m.MinVersion = c.min_version;
    const Decision d = Decide(c.running, "abc", c.forced, c.skip, m);
    EXPECT_EQ(d.update, c.update) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace larkspire::update
