// Update requests from the service: what one asks for, how two are merged, and how the
// socket's reader hands one to the updater through a one-slot queue without ever waiting.
#pragma once

#include <string>

#include "base/sync.h"

namespace larkspire::update {

struct Trigger {
  std::string Version;      // the version the service wants; empty: only check
  std::string ManifestURL;  // a manifest location it suggests; may be empty
  bool Force = false;       // install Version even outside the rollout

  friend bool operator==(const Trigger&, const Trigger&) = default;
};

// The one-slot queue between the socket's reader and the updater.
using TriggerQueue = BoundedQueue<Trigger>;

// A forced request beats an unforced one; among equals the newer wins unless its version
// orders strictly below the older one's.
Trigger Merge(const Trigger& older, const Trigger& newer);

// Puts the trigger into the queue without waiting: when the slot is taken, the waiting
// request is taken out, merged with this one, and the result put back.
void Offer(TriggerQueue& queue, Trigger trigger);

}  // namespace larkspire::update
