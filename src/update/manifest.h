// The signed release manifest: its records, the update server's layout (channels and
// release folders), and ParseAndVerify, which turns downloaded bytes into a trusted
// Manifest only after the signature verified, and refuses anything outside the layout.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "update/minisign.h"

namespace larkspire::update {

// Known channels, the default first.
inline constexpr std::string_view kChannelLatest = "latest";
inline constexpr std::string_view kChannelStaging = "staging";
inline constexpr std::array<std::string_view, 2> kChannels = {kChannelLatest, kChannelStaging};

// Size limits of downloads.
inline constexpr int64_t kMaxManifestBytes = 1048576;
inline constexpr int64_t kMaxSignatureBytes = 4096;

// The manifest's name under a channel's folder, and its signature's suffix.
inline constexpr std::string_view kManifestName = "latest.json";
inline constexpr std::string_view kSignatureSuffix = ".minisig";

struct Artifact {
  std::string URL;     // "url"
  std::string SHA256;  // "sha256": 64 lower-case hexadecimal digits
  int64_t Size = 0;    // "size": the download's limit in bytes
  std::string SigURL;  // "sig_url"
};

struct Manifest {
  int64_t Schema = 0;                          // "schema": 1
  std::string Channel;                         // "channel"
  std::string Version;                         // "version"
  std::optional<ZonedTime> ReleasedAt;         // "released_at"; absent when not given
  std::optional<ZonedTime> ExpiresAt;          // "expires_at"; absent: never expires
  int64_t RolloutPercent = 0;                  // "rollout_percent": 0 to 100
  std::string MinVersion;                      // "min_version"; empty when not given
  std::string NotesURL;                        // "notes_url"
  std::map<std::string, Artifact> Platforms;   // "platforms", by "<os>-<arch>"
  std::map<std::string, Artifact> Installers;  // "installers": carried, not checked

  // The build for this operating system and processor:
  // "manifest %s has no build for %s-%s" when there is none.
  Result<Artifact> For(std::string_view os, std::string_view arch) const;
};

// Verifies the signature over the bytes as downloaded, then decodes and validates them
// for `channel` (the channel they were fetched from) under the update base URL. Messages
// in order of the checks: ErrNoKey (a zero key), "manifest signature is invalid",
// "manifest json: %w", "unsupported manifest schema %d", "manifest is signed for channel
// %q, fetched from channel %q", "invalid version %q", "invalid min_version %q",
// "min_version %s is above version %s", "rollout_percent %d out of range",
// "platform %s has an invalid artifact".
Result<Manifest> ParseAndVerify(std::string_view manifest, std::string_view signature,
                                std::string_view base, const SigningKey& key,
                                std::string_view channel);

// How far a release time may lie after this computer's clock: a release machine's clock
// may be somewhat wrong, but one manifest from far in the future would otherwise hold
// its channel's anti-rollback record above every later release, for good.
inline constexpr Duration kMaxReleasedAhead = std::chrono::hours(24);

// The manifest's times against this computer's clock, checked before it is recorded:
// "manifest %s released_at %s is more than 24 hours ahead of this computer's clock (%s)",
// "manifest %s expired at %s (this computer's clock: %s)".
Error checkManifestTimes(const Manifest& m, SystemTime now);

// True when url starts with prefix (exactly) and holds no ".." anywhere.
bool underPrefix(std::string_view url, std::string_view prefix);

// The channel a manifest URL names under the base: "latest" for base + "latest.json",
// "staging" for base + "staging/latest.json". Otherwise "manifest URL %s is outside %s"
// or "manifest URL %s is not a channel latest.json".
Result<std::string> Channel(std::string_view manifest_url, std::string_view base);

// True for the names in kChannels.
bool knownChannel(std::string_view channel);

// The message head shared with the anti-rollback record: "manifest is signed for channel
// %q, fetched from channel %q".
Error channelMismatch(std::string_view signed_for, std::string_view fetched_from);

}  // namespace larkspire::update
