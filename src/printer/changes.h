// Printer changes from successive full listings, for backends that learn of changes by
// polling: which printers appeared or changed since the last listing and which went.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sha256.h"
#include "log/log.h"
#include "printer/backend.h"

namespace larkspire::printer {

class ChangeTracker {
 public:
  // The change from the previous listing to this one (the first listing: every printer);
  // empty when nothing changed. Two records are the same when their canonical encodings
  // (the wire record, capabilities normalized) are equal; a printer whose record cannot be
  // encoded (or hashed) is left out of this listing.
  Change Next(const std::vector<Printer>& listed);
  // A listing that failed: the spooler is away (restarting, stopped, not yet started).
  // Nothing is reported now, and the next listing that succeeds reports every printer
  // afresh, so the service hears again of printers whose state it may have missed. True
  // for the first failure after a listing, so that a caller logs an outage once.
  bool Failed();

 private:
  // Name to the digest of the canonical record: the records themselves run to a kilobyte
  // or more each, and are only ever compared.
  std::map<std::string, Sha256Digest> previous_;
  bool failing_ = false;
};

// The watch of a backend that learns of changes by polling.
struct PollOptions {
  Duration every;
  const Clock* clock = &Clock::Real();
  std::function<Result<std::vector<Printer>>(const Context&)> list;
  const log::Logger* logger = nullptr;  // null: the default logger
  std::function<void()> idle;           // runs before every wait; may be empty
};

// Every `every` lists the printers and pushes what changed (the first listing: every
// printer) until ctx ends or the stream is no longer read; then closes the stream. A
// spooler that is away is logged once per outage, and every printer is reported again
// once it is back.
void PollChanges(const Context& ctx, const ChangeStream& stream, const PollOptions& options);

inline bool Empty(const Change& change) {
  return change.Printers.empty() && change.Removed.empty();
}

}  // namespace larkspire::printer
