// Printer change notifications from cupsd's own D-Bus signals: cupsd (built with D-Bus,
// as the major distributions build it) tells the system bus of every printer added,
// removed or changed ("com.redhat.PrinterSpooler" PrinterAdded, PrinterRemoved,
// QueueChanged), with no subscription and nothing to ask. The watch then hears of a
// change at once and cupsd and the agent sleep in between. Any account may send a signal
// of that name, so one counts only when the bus says its sender is root, as cupsd is.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "printer/notify.h"

namespace larkspire::printer::cups {

// A busy queue changes many times a second (each job's start, end, state message); the
// watch lists at most this often, and a burst in between is taken in one listing.
inline constexpr Duration kBusListEvery = std::chrono::milliseconds(500);
// Each call to the bus (the greeting, the match rule, whose a sender is) gets this long:
// a stop waits on a hung bus for no more than that.
inline constexpr Duration kBusCallLimit = std::chrono::seconds(2);

struct BusOptions {
  // The bus to listen on; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its
  // standard socket).
  std::string Address;
  uid_t Sender = 0;  // whose signals count: cupsd runs as root
  Duration ListEvery = kBusListEvery;
  const Clock* Time = &Clock::Real();
};

std::unique_ptr<ChangeNotifier> NewBusNotifier(BusOptions options = {});

}  // namespace larkspire::printer::cups
