#include "update/trigger.h"

#include "update/version.h"

namespace larkspire::update {

Trigger Merge(const Trigger& older, const Trigger& newer) {
  if (older.Force != newer.Force) return newer.Force ? newer : older;
  return versionOrder(newer.Version, older.Version) < 0 ? older : newer;
}

void Offer(TriggerQueue& queue, Trigger trigger) {
  // The updater may take the waiting request between the two steps; then the next push
  // finds room.
  while (!queue.TryPush(trigger)) {
    if (auto waiting = queue.TryPop()) trigger = Merge(*waiting, trigger);
  }
}

}  // namespace larkspire::update
