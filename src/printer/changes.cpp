#include "printer/changes.h"

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/text.h"

namespace larkspire::printer {

namespace {

// A record's fingerprint: every field in bytes of the tracker's own making, each string
// and list prefixed by its length, so that two different records never give the same
// bytes. Comparing those is what the watch does at every listing, and building them costs
// a few microseconds where the record's JSON cost tens.
//
// Each record is taken apart with a structured binding that names all of its fields: a
// field added to Printer or Capabilities fails to compile here until it is added.
void put(std::string& out, uint64_t n) {
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  out.append(bytes, sizeof n);
}
void put(std::string& out, bool b) { out.push_back(b ? '\1' : '\0'); }
void put(std::string& out, int n) { put(out, static_cast<uint64_t>(static_cast<int64_t>(n))); }
void put(std::string& out, double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);  // bits, not ==: a NaN stays equal to itself
  put(out, bits);
}
void put(std::string& out, std::string_view s) {
  put(out, uint64_t{s.size()});
  out.append(s);
}
void put(std::string& out, const protocol::Printrate& rate);
template <typename T>
void put(std::string& out, const std::optional<T>& v);
template <typename T>
void put(std::string& out, const std::vector<T>& list);
template <typename T, size_t N>
void put(std::string& out, const std::array<T, N>& list);
template <typename K, typename V>
void put(std::string& out, const std::map<K, V>& map);

void put(std::string& out, const protocol::Printrate& rate) {
  const auto& [unit, per] = rate;
  put(out, unit);
  put(out, per);
}
template <typename T>
void put(std::string& out, const std::optional<T>& v) {
  put(out, v.has_value());
  if (v) put(out, *v);
}
template <typename T>
void put(std::string& out, const std::vector<T>& list) {
  put(out, uint64_t{list.size()});
  for (const T& item : list) put(out, item);
}
template <typename T, size_t N>
void put(std::string& out, const std::array<T, N>& list) {
  for (const T& item : list) put(out, item);
}
template <typename K, typename V>
void put(std::string& out, const std::map<K, V>& map) {
  put(out, uint64_t{map.size()});
  for (const auto& [key, value] : map) {
    put(out, key);
    put(out, value);
  }
}

void put(std::string& out, const protocol::Capabilities& caps) {
  const auto& [papers, bins, dpis, duplex, color, collate, copies, extent, medias, nup, printrate,
               custom_paper] = caps;
  put(out, papers);
  put(out, bins);
  put(out, dpis);
  put(out, duplex);
  put(out, color);
  put(out, collate);
  put(out, copies);
  put(out, extent);
  put(out, medias);
  put(out, nup);
  put(out, printrate);
  put(out, custom_paper);
}

void put(std::string& out, const Printer& p) {
  const auto& [name, description, is_default, state, detail, caps] = p;
  put(out, name);
  put(out, description);
  put(out, is_default);
  put(out, state);
  put(out, detail);
  put(out, caps);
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
    scratch_.clear();
    put(scratch_, p);
    auto digest = Sha256Of(scratch_);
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
