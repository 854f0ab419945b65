// Printer changes from successive full listings: which printers appeared or changed since
// the last listing and which went; and the printer watch that lists when the spooler
// tells of a change (or on a timer where it cannot).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sha256.h"
#include "log/log.h"
#include "printer/backend.h"
#include "printer/notify.h"

namespace larkspire::printer {

class ChangeTracker {
 public:
  // The change from the previous listing to this one (the first listing: every printer);
  // empty when nothing changed. Two records are the same when every field is; a printer
  // whose record cannot be hashed is left out of this listing.
  Change Next(const std::vector<Printer>& listed);
  // A listing that failed: the spooler is away (restarting, stopped, not yet started).
  // Nothing is reported now, and the next listing that succeeds reports every printer
  // afresh, so the service hears again of printers whose state it may have missed. True
  // for the first failure after a listing, so that a caller logs an outage once.
  bool Failed();

 private:
  // Name to the digest of the record's fingerprint: the records themselves run to a
  // kilobyte or more each, and are only ever compared.
  std::map<std::string, Sha256Digest> previous_;
  std::string scratch_;  // a record's fingerprint, kept to spare an allocation per printer
  bool failing_ = false;
};

// Listing intervals of the printer watch.
inline constexpr Duration kPollEvery = std::chrono::seconds(10);   // without notifications
inline constexpr Duration kSafetyEvery = std::chrono::minutes(1);  // with them
inline constexpr Duration kNotifyRetryEvery = std::chrono::minutes(5);

struct WatchOptions {
  // Between listings while notifications are unavailable (or there is no notifier).
  Duration poll_every = kPollEvery;
  // Between listings while notifications work and tell of nothing: a notification that
  // the spooler lost, or a change it does not tell of, is seen this late at worst.
  Duration safety_every = kSafetyEvery;
  // After notifications failed, how long the watch polls before it tries them again.
  Duration retry_every = kNotifyRetryEvery;
  const Clock* clock = &Clock::Real();
  std::function<Result<std::vector<Printer>>(const Context&)> list;
  ChangeNotifier* notifier = nullptr;   // null: polls only
  const log::Logger* logger = nullptr;  // null: the default logger
  std::function<void()> idle;           // runs before every wait; may be empty
};

// Lists the printers whenever the notifier tells of a change, every safety_every
// otherwise, and every poll_every while the notifier is unavailable; pushes what changed
// (the first listing: every printer) until ctx ends or the stream is no longer read; then
// closes the stream. A listing follows at once each time notifications start, since a
// change may have come while nobody listened. Notifications that are unavailable and a
// spooler that is away are each logged once per outage; every printer is reported again
// once the spooler is back.
void WatchChanges(const Context& ctx, const ChangeStream& stream, const WatchOptions& options);

inline bool Empty(const Change& change) {
  return change.Printers.empty() && change.Removed.empty();
}

}  // namespace larkspire::printer
