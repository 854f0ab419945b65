// Printer changes from successive full listings, for backends that learn of changes by
// polling: which printers appeared or changed since the last listing and which went.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "printer/backend.h"

namespace larkspire::printer {

class ChangeTracker {
 public:
  // The change from the previous listing to this one (the first listing: every printer);
  // empty when nothing changed. Two records are the same when their canonical encodings
  // (the wire record, capabilities normalized) are equal; a printer whose record cannot be
  // encoded (or hashed) is left out of this listing.
  Change Next(const std::vector<Printer>& listed);

 private:
  // Name to the digest of the canonical record: the records themselves run to a kilobyte
  // or more each, and are only ever compared.
  std::map<std::string, Sha256Digest> previous_;
};

inline bool Empty(const Change& change) {
  return change.Printers.empty() && change.Removed.empty();
}

}  // namespace larkspire::printer
