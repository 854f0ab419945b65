/*
 * Runs the periodic update check and carries one check from fetch to restart. Run waits for either
 * the timer or a queued request and merges requests into one pending trigger before calling Check.
 * A deferral keeps the pending request and retries after kDeferredRetry; any other outcome resets
 * it and waits the interval plus jitter. Check fetches and verifies the manifest and its
 * signature, records it for anti-rollback, decides, installs, waits for idle and calls Restart.
 */
#include "update/updater.h"

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "log/log.h"
#include "update/fetch.h"
#include "update/rollout.h"

namespace larkspire::update {

const Error& ErrDeferred() {
  static const Error e = Error::Sentinel("print jobs in progress, update deferred");
  return e;
}

Updater::Updater(UpdaterOptions options) : o_(std::move(options)) {
  if (o_.Every <= Duration::zero()) o_.Every = kDefaultEvery;
  if (!o_.fetch) {
    // The lambda captures a copy of the HTTP client, so later changes to o_.HTTP do not reach the
    // default fetcher.
    o_.fetch = [http = o_.HTTP](const Context& ctx, const std::string& url, int64_t limit) {
      return update::fetch(ctx, http, url, limit);
    };
  }
  // An unset ComputerID yields an empty id, which is still hashed into a bucket.
  if (!o_.ComputerID) o_.ComputerID = [] { return std::string(); };
}

Duration Updater::draw(Duration below) {
  const auto n = static_cast<uint64_t>(below.count());
  return n == 0 ? Duration::zero() : Duration(static_cast<Duration::rep>(o_.random() % n));
}

void Updater::Run(const Context& ctx, TriggerQueue& requests) {
  // The first check comes 60 s after start plus up to 540 s, so between one and ten minutes.
  Duration wait = kFirstCheck + draw(kFirstCheckSpread);
  Trigger pending;
  while (!ctx.Done()) {
    {
      // The timer: a scope that ends when the wait has passed on the clock.
      ClockLimit timer(ctx, *o_.clock, wait);
      auto request = requests.Pop(timer.ctx());
      // The outer ctx is checked here because the timer's own context also ends when the wait runs
      // out.
      if (ctx.Done()) return;
      // With pending empty, Merge returns the request unless pending was forced; a timeout leaves
      // pending unchanged.
      if (request) pending = Merge(pending, *request);
    }
    const Error err = Check(ctx, pending);
    // The jitter is drawn every round but used only for the normal interval, adding up to 30
    // minutes.
    const Duration jitter = draw(kCheckJitter);
    if (ctx.Done()) return;
    if (err && err.Is(ErrDeferred())) {
      log::Info("update deferred until print jobs finish");
      // pending is kept, so a forced request is tried again after the five-minute wait.
      wait = kDeferredRetry;
      continue;
    }
    wait = o_.Every + jitter;
    pending = {};
    if (err) log::Warn("update check failed", {{"err", err}});
  }
}

std::pair<std::string, std::string> Updater::manifestURL(const Trigger& request) const {
  if (!request.ManifestURL.empty()) {
    auto channel = Channel(request.ManifestURL, o_.Base);
    // A URL whose channel cannot be derived from Base falls back to the default manifest and the
    // latest channel.
    if (channel) return {request.ManifestURL, *channel};
    log::Warn("agent.update manifest URL ignored, checking the default channel",
              {{"url", request.ManifestURL}});
  }
  return {o_.Base + std::string(kManifestName), std::string(kChannelLatest)};
}

Error Updater::Check(const Context& ctx, const Trigger& request) {
  // Signatures guard the content; the transport must still hide what is fetched and
  // keep a network attacker from holding releases back unnoticed.
  if (!o_.Base.starts_with("https://")) {
    return Error::New(Str("update base URL ", o_.Base, " is not https"));
  }
  const auto [url, channel] = manifestURL(request);
  auto manifest_bytes = o_.fetch(ctx, url, kMaxManifestBytes);
  if (!manifest_bytes) return manifest_bytes.error();
  auto sig = o_.fetch(ctx, url + std::string(kSignatureSuffix), kMaxSignatureBytes);
  if (!sig) return sig.error();
  auto manifest = ParseAndVerify(*manifest_bytes, *sig, o_.Base, o_.Pub, channel);
  if (!manifest) return manifest.error();
  // Before the anti-rollback record: a manifest from the future must not be recorded.
  if (Error err = checkManifestTimes(*manifest, o_.clock->Now())) return err;
  if (Error err = o_.Store->Accept(channel, *manifest)) return err;
  auto state = o_.Store->Load();
  if (!state) return state.error().Wrap("update state");

  // Force counts only when the requested version matches the fetched manifest's version exactly.
  const bool forced = request.Force && request.Version == manifest->Version;
  // A channel other than latest never installs without such a forced request.
  if (channel != kChannelLatest && !forced) {
    log::Info("update check", {{"channel", channel},
                               {"manifest", manifest->Version},
                               {"update", false},
                               {"reason", channel + " channel needs a forced update"}});
    return {};
  }
  const Decision d = Decide(o_.Current, o_.ComputerID(), forced, state->SkipVersions, *manifest);
  log::Info("update check", {{"channel", channel},
                             {"manifest", manifest->Version},
                             {"update", d.update},
                             {"reason", d.reason}});
  if (!d.update) return {};
  // Busy is checked only after a positive decision, so a deferral happens only when there is
  // something to install.
  if (o_.Busy && o_.Busy()) return ErrDeferred();

  auto artifact = manifest->For(buildinfo::kOS, buildinfo::kArch);
  if (!artifact) return artifact.error();
  if (Error err = o_.Inst->Install(ctx, *artifact, manifest->Version, o_.Current)) return err;
  if (Error err = waitIdle(ctx)) return err;
  log::Info("update installed, restarting", {{"from", o_.Current}, {"to", manifest->Version}});
  if (o_.Restart) o_.Restart();
  return {};
}

Error Updater::waitIdle(const Context& ctx) {
  if (!o_.Busy || !o_.Busy()) return {};
  log::Info("update installed, restart waits for print jobs to finish");
  // Polls every 15 s; when Sleep returns false the loop ends and ctx.Err() is returned.
  while (o_.clock->Sleep(ctx, kIdlePoll)) {
    if (!o_.Busy()) return {};
  }
  return ctx.Err();
}

}  // namespace larkspire::update
