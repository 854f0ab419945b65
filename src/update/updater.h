// The updater task: checks the release manifest on a timer and whenever the service asks,
// decides whether this computer takes the release, waits until no print job is in
// progress, has the installer put it in place, waits for idle again and asks for a
// restart. A failed check is logged and retried at the next interval.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "netx/http.h"
#include "update/apply.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/state.h"
#include "update/trigger.h"

namespace larkspire::update {

// Pacing of the checks.
inline constexpr Duration kFirstCheck = std::chrono::seconds(60);
inline constexpr Duration kFirstCheckSpread = std::chrono::seconds(540);
inline constexpr Duration kCheckJitter = std::chrono::seconds(1800);
inline constexpr Duration kDeferredRetry = std::chrono::seconds(300);
inline constexpr Duration kIdlePoll = std::chrono::seconds(15);
inline constexpr Duration kDefaultEvery = std::chrono::hours(6);

// "print jobs in progress, update deferred": the check found a release but the printer is busy.
const Error& ErrDeferred();

// One GET with a size limit (update::fetch over the check client by default).
using FetchFunc =
    std::function<Result<std::string>(const Context&, const std::string& url, int64_t limit)>;

struct UpdaterOptions {
  std::string Current;  // the running version
  std::string Base;     // the update base URL: https, ending in "/agent/"
  std::function<std::string()> ComputerID;
  netx::Client HTTP;  // the update check client
  SigningKey Pub;
  Installer* Inst = nullptr;
  update::Store* Store = nullptr;
  std::function<bool()> Busy;  // true while print jobs are in progress
  std::function<void()> Restart;
  Duration Every{0};  // not positive: 6 hours
  const Clock* clock = &Clock::Real();
  RandomSource random = SecureRandomSource();
  FetchFunc fetch;  // empty: fetch over HTTP
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Checks on the timer and on each request until ctx ends.
  void Run(const Context& ctx, TriggerQueue& requests);

  // One check for the request. Besides the messages of the manifest, the state and the
  // installer: "update base URL %s is not https", "update state: %w", ErrDeferred.
  Error Check(const Context& ctx, const Trigger& request);

  // The manifest to fetch for a request, and its channel.
  std::pair<std::string, std::string> manifestURL(const Trigger& request) const;

  // Returns once Busy answers false; the context's error if it ends first.
  Error waitIdle(const Context& ctx);

 private:
  // A uniformly random duration below `below`.
  Duration draw(Duration below);

  UpdaterOptions o_;
};

}  // namespace larkspire::update
