#include "printer/changes.h"

#include "protocol/codec.h"

namespace larkspire::printer {

namespace {

Result<std::string> canonical(const Printer& p) {
  return protocol::Marshal(protocol::PrinterInfo{p.OSName, p.Description, p.IsDefault, p.State,
                                                 p.StateDetail, p.Capabilities});
}

}  // namespace

Change ChangeTracker::Next(const std::vector<Printer>& listed) {
  Change change;
  std::map<std::string, std::string> current;
  for (const Printer& p : listed) {
    auto text = canonical(p);
    if (!text) continue;
    auto it = previous_.find(p.OSName);
    if (it == previous_.end() || it->second != *text) change.Printers.push_back(p);
    current.emplace(p.OSName, std::move(*text));
  }
  for (const auto& [name, _] : previous_) {
    if (!current.contains(name)) change.Removed.push_back(name);  // std::map: ascending order
  }
  previous_ = std::move(current);
  return change;
}

}  // namespace larkspire::printer
