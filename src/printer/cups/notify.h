// Printer change notifications from a CUPS server (RFC 3995/3996): a server-wide printer
// subscription pulled with Get-Notifications ("ippget"). A server that holds the request
// until an event comes (notify-wait) wakes the watch at once; one that answers at once
// with a notify-get-interval, as CUPS 2.4 does, is asked again every PullEvery, which
// costs one small request on the notifier's own connection rather than a full listing.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "printer/notify.h"

namespace larkspire::printer::cups {

// Every pull wakes the agent and cupsd: at one a second, 50 queues' idle agent woke four
// times as often as with a full listing every 10 s, and used more CPU than that listing.
// Every 5 s a change still arrives sooner than the listing ever showed it.
inline constexpr Duration kPullEvery = std::chrono::seconds(5);
// The subscription lapses this long after the agent last renewed it, so that one left by
// an agent that died does not stay on the server; it is renewed halfway.
inline constexpr int kLeaseSeconds = 600;
// The longest that one Get-Notifications may take before the connection is given up.
inline constexpr Duration kRequestLimit = std::chrono::seconds(30);

struct SubscriptionOptions {
  std::string Server;  // empty: libcups's choice (CUPS_SERVER, client.conf)
  Duration PullEvery = kPullEvery;
  const Clock* Time = &Clock::Real();
};

std::unique_ptr<ChangeNotifier> NewSubscriptionNotifier(SubscriptionOptions options = {});

}  // namespace larkspire::printer::cups
