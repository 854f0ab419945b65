/*
 * Decides whether this computer installs a verified manifest by applying rules in a fixed order,
 * where the first rule that matches returns. rolloutBucket hashes the computer id together with
 * the release version, so each computer gets one stable bucket per release. Decide compares that
 * bucket with the manifest's percentage only after the version, rollback, pause, minimum-version
 * and forced checks have all passed.
 */
#include "update/rollout.h"

#include <algorithm>
#include <cstdint>

#include "base/sha256.h"
#include "base/text.h"
#include "update/version.h"

namespace larkspire::update {

Result<int> rolloutBucket(std::string_view computer_id, std::string_view version) {
  auto digest = Sha256Of(Str(computer_id, ":", version));
  if (!digest) return digest.error();
  const Sha256Digest& d = *digest;
  // Big-endian: bytes 0x00 0x00 0x01 0x2C give 300, and 300 % 100 is bucket 0, which is inside
  // even a 1 percent rollout.
  const uint32_t n =
      uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | uint32_t{d[3]};
  return static_cast<int>(n % 100);
}

Decision Decide(std::string_view running, std::string_view computer_id, bool forced,
                const std::vector<std::string>& skip, const Manifest& m) {
  if (!validVersion(running)) return {false, "development build"};
  if (!validVersion(m.Version) || versionOrder(m.Version, running) <= 0) {
    return {false, "manifest is not newer"};
  }
  // A paused rollout and a version rolled back here stop forced and required updates too.
  if (std::find(skip.begin(), skip.end(), m.Version) != skip.end()) {
    return {false, "version was rolled back on this computer"};
  }
  if (m.RolloutPercent < 1) return {false, "rollout paused"};
  if (!m.MinVersion.empty() && versionOrder(running, m.MinVersion) < 0) {
    return {true, "below min_version"};
  }
  if (forced) return {true, "requested by server"};
  auto bucket = rolloutBucket(computer_id, m.Version);
  if (!bucket) return {false, bucket.error().Wrap("rollout bucket").message()};
  // The bucket runs from 0 to 99, so a percentage of 100 or more admits every computer.
  if (*bucket < m.RolloutPercent) return {true, "inside rollout"};
  return {false, "outside rollout"};
}

}  // namespace larkspire::update
