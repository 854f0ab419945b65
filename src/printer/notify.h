// A spooler's word that its printers may have changed: the printer watch waits on it
// instead of listing on a timer. It only says "look now"; the listing stays the source of
// truth, so a notifier may wake its watch for changes the agent does not report, and
// nothing is lost when it wakes once for several changes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::printer {

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Starts listening. An error means that the spooler will not tell (refused, not
  // supported, not reachable): the watch lists on a timer and asks again later.
  virtual Error Open(const Context& ctx) = 0;
  // After Open: waits until the spooler tells of a change (true), `limit` passes (false)
  // or ctx ends (false, promptly). An error means that listening broke (the spooler
  // restarted, the subscription lapsed); Close, then Open again.
  virtual Result<bool> Wait(const Context& ctx, Duration limit) = 0;
  // Stops listening and lets go of what Open took; harmless when not open.
  virtual void Close() = 0;
};

// Makes one notifier per watch; empty, or a null notifier, means the watch only polls.
using NotifierFactory = std::function<std::unique_ptr<ChangeNotifier>()>;

// The first of several ways of being told that opens, tried in order at every Open: the
// best one the machine offers now. When none opens, the error names why each did not.
std::unique_ptr<ChangeNotifier> FirstOf(std::vector<NotifierFactory> choices);

}  // namespace larkspire::printer
