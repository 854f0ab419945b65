#include "printer/changes.h"

#include <utility>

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

void PollChanges(const Context& ctx, const ChangeStream& stream, const PollOptions& options) {
  const log::Logger& logger = options.logger ? *options.logger : *log::Default();
  ChangeTracker tracker;
  for (;;) {
    if (options.idle) options.idle();
    if (!options.clock->Sleep(ctx, options.every)) break;
    auto printers = options.list(ctx);
    if (!printers) {
      if (tracker.Failed()) {
        logger.Warn("printers could not be listed, the spooler may be away; retrying",
                    {{"err", printers.error()}, {"retry_in", options.every}});
      }
      continue;
    }
    Change change = tracker.Next(*printers);
    if (!Empty(change) && !stream->Push(ctx, std::move(change))) break;
  }
  stream->Close();
}

}  // namespace larkspire::printer
