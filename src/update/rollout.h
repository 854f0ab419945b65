// The update decision: whether a verified manifest is installed on this computer, with
// the reason the updater logs. Staged rollout puts each computer in a bucket of 0 to 99
// per release, so raising the percentage only ever adds computers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/manifest.h"

namespace larkspire::update {

struct Decision {
  bool update = false;
  std::string reason;  // "development build", "manifest is not newer", ... "outside rollout"
};

// The rules in order, the first that applies deciding. Running version, computer id (empty
// when not signed in), a forced request, the versions rolled back on this computer.
Decision Decide(std::string_view running, std::string_view computer_id, bool forced,
                const std::vector<std::string>& skip, const Manifest& manifest);

// The computer's bucket for a release: the first four bytes of SHA-256("<id>:<version>")
// as a big-endian number, modulo 100.
Result<int> rolloutBucket(std::string_view computer_id, std::string_view version);

}  // namespace larkspire::update
