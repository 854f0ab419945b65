#include "printer/changes.h"

#include <utility>

#include "base/text.h"
#include "protocol/codec.h"

namespace larkspire::printer {

namespace {

Result<Sha256Digest> canonical(const Printer& p) {
  auto text = protocol::Marshal(protocol::PrinterInfo{p.OSName, p.Description, p.IsDefault, p.State,
                                                      p.StateDetail, p.Capabilities});
  if (!text) return text.error();
  return Sha256Of(*text);
}

}  // namespace

bool ChangeTracker::Failed() {
  previous_.clear();
  return !std::exchange(failing_, true);
}

Change ChangeTracker::Next(const std::vector<Printer>& listed) {
  failing_ = false;
  Change change;
  std::map<std::string, Sha256Digest> current;
  for (const Printer& p : listed) {
    auto digest = canonical(p);
    if (!digest) continue;
    auto it = previous_.find(p.OSName);
    if (it == previous_.end() || it->second != *digest) change.Printers.push_back(p);
    current.emplace(p.OSName, *digest);
  }
  for (const auto& [name, _] : previous_) {
    if (!current.contains(name)) change.Removed.push_back(name);  // std::map: ascending order
  }
  previous_ = std::move(current);
  return change;
}

namespace {

// The watch's notifier, opened, waited on and closed, with its outages logged once each.
class Notifications {
 public:
  Notifications(const WatchOptions& options, const log::Logger& logger)
      : o_(options), logger_(logger), retry_at_(options.clock->Monotonic()) {}
  ~Notifications() { Close(); }

  void Close() {
    if (std::exchange(open_, false)) o_.notifier->Close();
  }

  // Opens the notifier when it is due to be tried; true when it just opened.
  bool TryOpen(const Context& ctx) {
    if (!o_.notifier || open_ || o_.clock->Monotonic() < retry_at_) return false;
    if (Error err = o_.notifier->Open(ctx)) {
      if (!ctx.Done()) unavailable(err);
      return false;
    }
    open_ = true;
    if (std::exchange(warned_, false)) logger_.Info("printer change notifications are back");
    return true;
  }

  // Waits for the next listing: a notification or the safety interval while open, the
  // poll interval otherwise. False when ctx ended.
  bool Wait(const Context& ctx) {
    if (!open_) return o_.clock->Sleep(ctx, o_.poll_every);
    auto told = o_.notifier->Wait(ctx, o_.safety_every);
    if (ctx.Done()) return false;
    if (!told) {
      // Whatever the spooler had to tell when it broke is lost: list now.
      Close();
      unavailable(told.error());
    }
    return true;
  }

 private:
  void unavailable(const Error& err) {
    retry_at_ = o_.clock->Monotonic() + o_.retry_every;
    if (std::exchange(warned_, true)) return;
    logger_.Warn(Str("printer change notifications are unavailable: ", err.message(),
                     "; polling every ", FormatDuration(o_.poll_every)),
                 {{"retry_in", o_.retry_every}});
  }

  const WatchOptions& o_;
  const log::Logger& logger_;
  bool open_ = false;
  bool warned_ = false;
  SteadyTime retry_at_;
};

}  // namespace

void WatchChanges(const Context& ctx, const ChangeStream& stream, const WatchOptions& options) {
  const log::Logger& logger = options.logger ? *options.logger : *log::Default();
  ChangeTracker tracker;
  Notifications notifications(options, logger);
  for (;;) {
    if (options.idle) options.idle();
    if (!notifications.TryOpen(ctx) && !notifications.Wait(ctx)) break;
    if (ctx.Done()) break;
    auto printers = options.list(ctx);
    if (!printers) {
      if (tracker.Failed()) {
        logger.Warn("printers could not be listed, the spooler may be away; retrying",
                    {{"err", printers.error()}});
      }
      continue;
    }
    Change change = tracker.Next(*printers);
    if (!Empty(change) && !stream->Push(ctx, std::move(change))) break;
  }
  // Let go of the spooler's resources (a subscription) before the reader hears the end.
  notifications.Close();
  stream->Close();
}

}  // namespace larkspire::printer
