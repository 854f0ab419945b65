#include "printer/changes.h"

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

Change ChangeTracker::Next(const std::vector<Printer>& listed) {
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

}  // namespace larkspire::printer
