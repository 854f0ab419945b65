/*
 * Turns downloaded manifest bytes into a Manifest and checks them against the update server's
 * layout. ParseAndVerify verifies the signature first. Then decode reads the JSON into
 * ManifestFile and moves it into Manifest with parsed times, and the checks run in a fixed order,
 * so the first one that fails names the error. Channel derives the expected channel from the
 * manifest URL, underPrefix confines artifacts to their release folder, and checkManifestTimes
 * compares the times with the local clock as a separate step.
 */
#include "update/manifest.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "update/json_file.h"
#include "update/version.h"

namespace larkspire::update {

constexpr auto kOmit = jsonrec::Rule::kOmitEmpty;

LARKSPIRE_JSON_RECORD(Artifact, field("url", &Artifact::URL), field("sha256", &Artifact::SHA256),
                      field("size", &Artifact::Size), field("sig_url", &Artifact::SigURL, kOmit))

namespace {

// The manifest as its JSON holds it; the release time is still text.
struct ManifestFile {
  int64_t schema = 0;
  std::string channel;
  std::string version;
  std::string released_at;
  std::string expires_at;
  int64_t rollout_percent = 0;
  std::string min_version;
  std::string notes_url;
  std::map<std::string, Artifact> platforms;
  std::map<std::string, Artifact> installers;
};

// clang-format off
LARKSPIRE_JSON_RECORD(ManifestFile,
    field("schema", &ManifestFile::schema),
    field("channel", &ManifestFile::channel),
    field("version", &ManifestFile::version),
    field("released_at", &ManifestFile::released_at),
    field("expires_at", &ManifestFile::expires_at, kOmit),
    field("rollout_percent", &ManifestFile::rollout_percent),
    field("min_version", &ManifestFile::min_version, kOmit),
    field("notes_url", &ManifestFile::notes_url, kOmit),
    field("platforms", &ManifestFile::platforms),
    field("installers", &ManifestFile::installers))
// clang-format on

Result<Manifest> decode(std::string_view text) {
  auto read = readJSONFile<ManifestFile>(text, "a manifest");
  if (!read) return read.error();
  ManifestFile& f = *read;
  Manifest out;
  // An empty released_at leaves ReleasedAt unset. A malformed time fails the whole decode, which
  // ParseAndVerify reports under "manifest json".
  if (!f.released_at.empty()) {
    auto t = ParseRFC3339Zoned(f.released_at);
    if (!t) return t.error();
    out.ReleasedAt = *t;
  }
  if (!f.expires_at.empty()) {
    auto t = ParseRFC3339Zoned(f.expires_at);
    if (!t) return t.error();
    out.ExpiresAt = *t;
  }
  out.Schema = f.schema;
  out.Channel = std::move(f.channel);
  out.Version = std::move(f.version);
  out.RolloutPercent = f.rollout_percent;
  out.MinVersion = std::move(f.min_version);
  out.NotesURL = std::move(f.notes_url);
  out.Platforms = std::move(f.platforms);
  out.Installers = std::move(f.installers);
  return out;
}

bool lowerHex(std::string_view s) {
  // Upper-case digits fail. An empty string passes here; validArtifact rules it out by also
  // requiring 64 characters.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validArtifact(const Artifact& a, std::string_view release_folder) {
  // Both URLs must lie in the release folder with no "..", the digest must be 64 lower-case hex
  // digits, and a zero or negative size fails.
  return underPrefix(a.URL, release_folder) && underPrefix(a.SigURL, release_folder) &&
         a.SHA256.size() == 64 && lowerHex(a.SHA256) && a.Size >= 1;
}

}  // namespace

bool knownChannel(std::string_view channel) {
  return std::find(kChannels.begin(), kChannels.end(), channel) != kChannels.end();
}

Error channelMismatch(std::string_view signed_for, std::string_view fetched_from) {
  return Error::New(Str("manifest is signed for channel ", Quote(signed_for),
                        ", fetched from channel ", Quote(fetched_from)));
}

Result<Artifact> Manifest::For(std::string_view os, std::string_view arch) const {
  // For("linux", "arm64") looks up the key "linux-arm64"; the match is exact and case-sensitive.
  const std::string key = Str(os, "-", arch);
  auto it = Platforms.find(key);
  if (it == Platforms.end())
    return Error::New(Str("manifest ", Version, " has no build for ", key));
  return it->second;
}

Error checkManifestTimes(const Manifest& m, SystemTime now) {
  const std::string clock = FormatRFC3339UTC(now);
  // The bound is strict: a release time exactly 24 hours ahead passes, and one a second later
  // fails.
  if (m.ReleasedAt && m.ReleasedAt->instant > now + kMaxReleasedAhead) {
    return Error::New(Str("manifest ", m.Version, " released_at ", FormatRFC3339(*m.ReleasedAt),
                          " is more than 24 hours ahead of this computer's clock (", clock, ")"));
  }
  // An expiry equal to now already counts as expired.
  if (m.ExpiresAt && m.ExpiresAt->instant <= now) {
    return Error::New(Str("manifest ", m.Version, " expired at ", FormatRFC3339(*m.ExpiresAt),
                          " (this computer's clock: ", clock, ")"));
  }
  return {};
}

bool underPrefix(std::string_view url, std::string_view prefix) {
  // This is a plain byte comparison with no URL normalisation, so the prefix must match exactly.
  // Any "..", even inside a name such as "a..b", is refused.
  return url.substr(0, prefix.size()) == prefix && url.find("..") == std::string_view::npos;
}

Result<std::string> Channel(std::string_view manifest_url, std::string_view base) {
  if (!underPrefix(manifest_url, base)) {
    return Error::New(Str("manifest URL ", manifest_url, " is outside ", base));
  }
  const std::string_view rest = manifest_url.substr(base.size());
  // With rest as what follows the base: "latest.json" is the default channel, and
  // "staging/latest.json" yields "staging". "latest/latest.json" is refused, since the default
  // channel sits only at the base itself. A nested or unknown folder such as "x/staging" matches
  // no channel.
  if (rest == kManifestName) return std::string(kChannelLatest);
  const std::string suffix = Str("/", kManifestName);
  if (rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
    const std::string_view candidate = rest.substr(0, rest.size() - suffix.size());
    if (candidate != kChannelLatest && knownChannel(candidate)) return std::string(candidate);
  }
  return Error::New(Str("manifest URL ", manifest_url, " is not a channel latest.json"));
}

Result<Manifest> ParseAndVerify(std::string_view manifest, std::string_view signature,
                                std::string_view base, const SigningKey& key,
                                std::string_view channel) {
  if (key.IsZero()) return ErrNoKey();
  // Nothing of the manifest is read before its signature holds.
  if (VerifySignature(key, manifest, signature)) {
    return Error::New("manifest signature is invalid");
  }
  auto decoded = decode(manifest);
  if (!decoded) return decoded.error().Wrap("manifest json");
  Manifest& m = *decoded;
  if (m.Schema != 1) return Error::New(Str("unsupported manifest schema ", m.Schema));
  // The signed channel must be known and equal to the one fetched from. An unknown signed channel
  // gets the same mismatch message.
  if (!knownChannel(m.Channel) || m.Channel != channel) return channelMismatch(m.Channel, channel);
  if (!validVersion(m.Version)) return Error::New("invalid version " + Quote(m.Version));
  if (!m.MinVersion.empty()) {
    if (!validVersion(m.MinVersion)) {
      return Error::New("invalid min_version " + Quote(m.MinVersion));
    }
    // A min_version equal to version passes; only a higher one fails.
    if (versionOrder(m.MinVersion, m.Version) > 0) {
      return Error::New(Str("min_version ", m.MinVersion, " is above version ", m.Version));
    }
  }
  if (m.RolloutPercent < 0 || m.RolloutPercent > 100) {
    return Error::New(Str("rollout_percent ", m.RolloutPercent, " out of range"));
  }
  // With version "1.4.0", every platform artifact must lie under base + "1.4.0/". Installers are
  // not checked, and the map's key order decides which bad platform is named.
  const std::string release_folder = Str(base, m.Version, "/");
  for (const auto& [platform, artifact] : m.Platforms) {
    if (!validArtifact(artifact, release_folder)) {
      return Error::New(Str("platform ", platform, " has an invalid artifact"));
    }
  }
  return std::move(m);
}

}  // namespace larkspire::update
