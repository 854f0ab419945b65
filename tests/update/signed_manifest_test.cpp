// ParseAndVerify over manifests signed by the real minisign, with a key made for the run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/file.h"
#include "base/process.h"
#include "test_support/process.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"
#include "update/manifest.h"
#include "update/minisign_tool.h"
#include "update/test_values.h"

namespace larkspire::update {
namespace {

using nlohmann::json;

// A 64-character lowercase hex digest for the artifact; the field tests alter its case, length and
// characters to check the sha256 format.
constexpr char kDigest[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A manifest that passes every check, for channel "latest".
json validManifest() {
  // Every optional field is present and the artifact URLs sit under kBase in the folder named
  // after the version, which the URL checks below require; the installer URL on another host is
  // still accepted.
  return {
      {"schema", 1},
      {"channel", "latest"},
      {"version", "1.2.3"},
      {"released_at", "2026-06-16T09:56:02.5+02:00"},
      {"expires_at", "2026-07-16T09:56:02Z"},
      {"rollout_percent", 25},
      {"min_version", "1.0.0"},
      {"notes_url", "https://example.com/notes"},
      {"platforms",
       {{"windows-amd64",
         {{"url", std::string(kBase) + "1.2.3/larkspire-agent.exe"},
          {"sha256", kDigest},
          {"size", 1234},
          {"sig_url", std::string(kBase) + "1.2.3/larkspire-agent.exe.minisig"}}}}},
      {"installers", {{"msi", {{"url", "https://elsewhere.example.com/x.msi"}}}}},
  };
}

// Inherits the per-suite keys and the skip without minisign from WithReleaseKeys.
class SignedManifest : public WithReleaseKeys {
 protected:
  // Signs exactly the text it verifies, so any failure comes from parsing or field checks, never
  // from the signature.
  Result<Manifest> verify(const std::string& text, const std::string& channel = "latest") {
    return ParseAndVerify(text, key_->Sign(text), kBase, key_->key(), channel);
  }
};

// Both the prehashed and the legacy signature forms must verify to the same decoded manifest.
TEST_F(SignedManifest, DecodesAValidManifestSignedInEitherForm) {
  const std::string text = validManifest().dump();
  for (bool legacy : {false, true}) {
    auto m = ParseAndVerify(text, key_->Sign(text, legacy), kBase, key_->key(), "latest");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Schema, 1);
    EXPECT_EQ(m->Channel, "latest");
    EXPECT_EQ(m->Version, "1.2.3");
    ASSERT_TRUE(m->ReleasedAt);
    // released_at keeps its written offset and fraction when formatted, while its instant is the
    // UTC moment: 09:56:02.5 at +02:00 is 07:56:02.5Z.
    EXPECT_EQ(FormatRFC3339(*m->ReleasedAt), "2026-06-16T09:56:02.5+02:00");
    EXPECT_EQ(m->ReleasedAt->instant, *ParseRFC3339("2026-06-16T07:56:02.5Z"));
    ASSERT_TRUE(m->ExpiresAt);
    EXPECT_EQ(m->ExpiresAt->instant, *ParseRFC3339("2026-07-16T09:56:02Z"));
    EXPECT_EQ(m->RolloutPercent, 25);
    EXPECT_EQ(m->MinVersion, "1.0.0");
    EXPECT_EQ(m->NotesURL, "https://example.com/notes");
    // For takes the OS and the architecture apart and finds the "windows-amd64" entry.
    auto a = m->For("windows", "amd64");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->URL, std::string(kBase) + "1.2.3/larkspire-agent.exe");
    EXPECT_EQ(a->SHA256, kDigest);
    EXPECT_EQ(a->Size, 1234);
    EXPECT_EQ(a->SigURL, std::string(kBase) + "1.2.3/larkspire-agent.exe.minisig");
    EXPECT_EQ(m->Installers.at("msi").URL, "https://elsewhere.example.com/x.msi");
  }
}

TEST_F(SignedManifest, RefusesWhatTheSignatureDoesNotCover) {
  const std::string text = validManifest().dump();
  const std::string sig = key_->Sign(text);
  // Every case must fail with the one same message. One trailing space, or the same JSON dumped
  // with indentation, counts as another file, since the signature covers the bytes and not what
  // the JSON means.
  const struct {
    const char* name;
    std::string manifest;
    std::string sig;
    SigningKey key;
  } cases[] = {
      {"another key", text, other_->Sign(text), key_->key()},
      {"verified with another key", text, sig, other_->key()},
      {"changed after signing", text + " ", sig, key_->key()},
      {"signature of another file", validManifest().dump(2), sig, key_->key()},
  };
  for (const auto& c : cases) {
    auto m = ParseAndVerify(c.manifest, c.sig, kBase, c.key, "latest");
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), "manifest signature is invalid") << c.name;
  }
}

// Each case edits a valid manifest and verifies it as fetched from `channel`; an empty error means
// the manifest must be accepted.
TEST_F(SignedManifest, ValidatesEveryField) {
  const std::string base = kBase;
  using Edit = std::function<void(json&)>;
  // Builds an edit that replaces one field of the windows-amd64 artifact; key and value are
  // captured by copy, so the edit outlives this call.
  auto artifact = [](const char* key, json value) {
    return [=](json& m) { m["platforms"]["windows-amd64"][key] = value; };
  };
  const struct {
    const char* name;
    Edit edit;
    std::string error;  // empty: accepted
    // The channel the manifest is fetched from, which must equal the channel it is signed for.
    std::string channel = "latest";
  } cases[] = {
      {"schema 2", [](json& m) { m["schema"] = 2; }, "unsupported manifest schema 2"},
      {"no schema", [](json& m) { m.erase("schema"); }, "unsupported manifest schema 0"},
      {"staging manifest at the latest location", [](json& m) { m["channel"] = "staging"; },
       "manifest is signed for channel \"staging\", fetched from channel \"latest\""},
      {"latest manifest at the staging location", nullptr,
       "manifest is signed for channel \"latest\", fetched from channel \"staging\"", "staging"},
      {"staging manifest at the staging location", [&](json& m) { m["channel"] = "staging"; }, "",
       "staging"},
      {"unknown channel, even where fetched", [](json& m) { m["channel"] = "beta"; },
       "manifest is signed for channel \"beta\", fetched from channel \"beta\"", "beta"},
      {"version 1.2", [](json& m) { m["version"] = "1.2"; }, "invalid version \"1.2\""},
      {"version v1.2.3", [](json& m) { m["version"] = "v1.2.3"; }, "invalid version \"v1.2.3\""},
      {"version with build", [](json& m) { m["version"] = "1.2.3+build5"; },
       "invalid version \"1.2.3+build5\""},
      {"version rc.01", [](json& m) { m["version"] = "1.2.3-rc.01"; },
       "invalid version \"1.2.3-rc.01\""},
      {"no version", [](json& m) { m.erase("version"); }, "invalid version \"\""},
      {"pre-release version",
       [&](json& m) {
         // The artifact URLs must move to the folder named after the new version, or the artifact
         // check would refuse them and hide whether the pre-release version itself is accepted.
         m["version"] = "1.2.3-rc.1";
         m["platforms"]["windows-amd64"]["url"] = base + "1.2.3-rc.1/a.exe";
         m["platforms"]["windows-amd64"]["sig_url"] = base + "1.2.3-rc.1/a.exe.minisig";
       },
       ""},
      {"min_version invalid", [](json& m) { m["min_version"] = "1.0"; },
       "invalid min_version \"1.0\""},
      {"min_version equal", [](json& m) { m["min_version"] = "1.2.3"; }, ""},
      {"min_version above",
       [&](json& m) {
         // The version is lowered as well, so min_version ends up above it; the message names
         // both.
         m["min_version"] = "2.0.0";
         m["version"] = "1.9.0";
       },
       "min_version 2.0.0 is above version 1.9.0"},
      {"min_version left out", [](json& m) { m.erase("min_version"); }, ""},
      {"rollout 100", [](json& m) { m["rollout_percent"] = 100; }, ""},
      {"rollout 0", [](json& m) { m["rollout_percent"] = 0; }, ""},
      {"rollout left out", [](json& m) { m.erase("rollout_percent"); }, ""},
      {"rollout 101", [](json& m) { m["rollout_percent"] = 101; },
       "rollout_percent 101 out of range"},
      {"rollout -1", [](json& m) { m["rollout_percent"] = -1; }, "rollout_percent -1 out of range"},
      {"url in another version's folder", artifact("url", base + "1.2.4/larkspire-agent.exe"),
       "platform windows-amd64 has an invalid artifact"},
      {"url climbing out", artifact("url", base + "1.2.3/../1.2.4/larkspire-agent.exe"),
       "platform windows-amd64 has an invalid artifact"},
      {"url with .. in a name", artifact("url", base + "1.2.3/a..exe"),
       "platform windows-amd64 has an invalid artifact"},
      {"url on another host", artifact("url", "https://evil.example.com/agent/1.2.3/a.exe"),
       "platform windows-amd64 has an invalid artifact"},
      {"url over http", artifact("url", "http://updates.example.com/agent/1.2.3/a.exe"),
       "platform windows-amd64 has an invalid artifact"},
      {"sig_url elsewhere", artifact("sig_url", base + "1.2.4/a.exe.minisig"),
       "platform windows-amd64 has an invalid artifact"},
      {"sig_url left out", [](json& m) { m["platforms"]["windows-amd64"].erase("sig_url"); },
       "platform windows-amd64 has an invalid artifact"},
      {"digest in upper case", artifact("sha256", std::string(kDigest).replace(0, 2, "9F")),
       "platform windows-amd64 has an invalid artifact"},
      {"digest too short", artifact("sha256", std::string(kDigest).substr(1)),
       "platform windows-amd64 has an invalid artifact"},
      {"digest not hex", artifact("sha256", std::string(kDigest).replace(0, 1, "g")),
       "platform windows-amd64 has an invalid artifact"},
      {"size 0", artifact("size", 0), "platform windows-amd64 has an invalid artifact"},
      {"another platform's artifact invalid",
       [&](json& m) {
         // A copy of the valid artifact with size 0 under a second platform; the error names
         // linux-amd64, so every listed platform is checked, not only the first.
         m["platforms"]["linux-amd64"] = m["platforms"]["windows-amd64"];
         m["platforms"]["linux-amd64"]["size"] = 0;
       },
       "platform linux-amd64 has an invalid artifact"},
      {"released_at left out (anti-rollback refuses it later)",
       [](json& m) { m.erase("released_at"); }, ""},
      {"released_at not a time", [](json& m) { m["released_at"] = "yesterday"; },
       "manifest json: parsing time \"yesterday\": not RFC 3339"},
      {"expires_at not a time", [](json& m) { m["expires_at"] = "soon"; },
       "manifest json: parsing time \"soon\": not RFC 3339"},
      {"wrong type", [](json& m) { m["rollout_percent"] = "50"; },
       "manifest json: cannot read string into rollout_percent of type integer"},
      {"not an object", [](json& m) { m = json::array(); },
       "manifest json: cannot read array into a manifest"},
  };
  // The null edit of the staging case leaves the manifest as it is, so only the fetched channel
  // differs.
  for (const auto& c : cases) {
    json m = validManifest();
    if (c.edit) c.edit(m);
    // Each case's text is signed as it is, so a refusal can only come from the content.
    auto got = verify(m.dump(), c.channel);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // A signed file that is not JSON at all.
  auto garbage = verify("{\"schema\": 1,");
  ASSERT_FALSE(garbage);
  // rfind at position 0 tests for a prefix: only the "manifest json: " part is pinned, since the
  // rest of the wording comes from the JSON parser.
  EXPECT_EQ(garbage.error().message().rfind("manifest json: ", 0), 0u) << garbage.error().message();
}

}  // namespace
}  // namespace larkspire::update
