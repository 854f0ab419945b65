/*
 * Checks how update URLs and manifests are accepted: which manifest URLs name a channel under a
 * base, which artifact URLs lie under a prefix, and how a manifest picks a platform build.
 * `Channel` is checked with a table of URLs and expected refusal suffixes. The last test checks
 * that `ParseAndVerify` refuses before parsing when the key is absent or the signature is empty.
 */
#include "update/manifest.h"
#include "update/test_values.h"

#include <gtest/gtest.h>

namespace larkspire::update {
namespace {

// Only `latest.json` directly under the base (channel "latest") and `staging/latest.json` are
// accepted. A path with "..", a doubled slash, an extra segment, another file name, another
// scheme, a case change or a longer host is refused.
TEST(Channel, NamesOnlyTheLayoutsManifests) {
  const std::string base = kBase;
  const struct {
    std::string url;
    const char* channel;  // nullptr: refused with `error`
    std::string error;
  } cases[] = {
      {base + "latest.json", "latest", ""},
      {base + "staging/latest.json", "staging", ""},
      {base + "latest/latest.json", nullptr, " is not a channel latest.json"},
      {base + "beta/latest.json", nullptr, " is not a channel latest.json"},
      {base + "staging/x/latest.json", nullptr, " is not a channel latest.json"},
      {base + "/latest.json", nullptr, " is not a channel latest.json"},
      {base + "staging/latest.json.minisig", nullptr, " is not a channel latest.json"},
      {base + "staging/../latest.json", nullptr, " is outside " + base},
      {base + "..", nullptr, " is outside " + base},
      {"http://updates.example.com/agent/latest.json", nullptr, " is outside " + base},
      {"https://updates.example.com/Agent/latest.json", nullptr, " is outside " + base},
      {"https://updates.example.com.evil/agent/latest.json", nullptr, " is outside " + base},
  };
  for (const auto& c : cases) {
    // Each refusal message is "manifest URL " plus the URL plus the suffix in its row, so the
    // outside-base rows also name the base.
    auto got = Channel(c.url, kBase);
    if (c.channel) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.channel);
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), "manifest URL " + c.url + c.error);
    }
  }
}

TEST(Manifest, UnderPrefixAndPlatformLookup) {
  // A URL counts as under the prefix only when it starts with the prefix, slash included.
  EXPECT_TRUE(underPrefix("https://h/agent/1.0.0/a.exe", "https://h/agent/1.0.0/"));
  EXPECT_FALSE(underPrefix("https://h/agent/1.0.0/../2.0.0/a.exe", "https://h/agent/1.0.0/"));
  // ".." is refused even inside a file name, not only as a path segment.
  EXPECT_FALSE(underPrefix("https://h/agent/1.0.0/a..exe", "https://h/agent/1.0.0/"));
  EXPECT_FALSE(underPrefix("https://h/agent/1.0.0", "https://h/agent/1.0.0/"));
  // The comparison is case-sensitive, so an uppercase scheme does not match.
  EXPECT_FALSE(underPrefix("HTTPS://h/agent/1.0.0/a.exe", "https://h/agent/1.0.0/"));

  Manifest m;
  m.Version = "1.2.0";
  // Platforms are keyed "os-arch", so `For("windows", "amd64")` finds this entry and the linux
  // lookup names the missing key in its error.
  m.Platforms["windows-amd64"] = Artifact{"u", "s", 1, "g"};
  auto a = m.For("windows", "amd64");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->URL, "u");
  auto none = m.For("linux", "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "manifest 1.2.0 has no build for linux-amd64");
}

// The "{" body would fail JSON parsing, so the error showing ErrNoKey or an invalid signature
// proves these checks run before any parse.
TEST(ParseAndVerify, RefusesBeforeReadingWithoutKeyOrSignature) {
  // Not even JSON: nothing is decoded before the signature holds.
  auto no_key = ParseAndVerify("{", "", kBase, SigningKey{}, "latest");
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().Is(ErrNoKey()));
  SigningKey key;
  // Setting one id byte makes the key count as present, so the refusal moves on to the empty
  // signature.
  key.id[0] = 1;
  auto unsigned_manifest = ParseAndVerify("{", "", kBase, key, "latest");
  ASSERT_FALSE(unsigned_manifest);
  EXPECT_EQ(unsigned_manifest.error().message(), "manifest signature is invalid");
}

}  // namespace
}  // namespace larkspire::update
