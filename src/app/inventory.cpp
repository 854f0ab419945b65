/*
 * Holds the printer list and the service's per-printer settings behind one mutex; listPrinters
 * fills the list first and applyChange keeps it current. listPrinters retries loadPrinters with
 * backoff until a listing succeeds, then fires listed_, which waitListed blocks on. Settings stay
 * absent until setSettings, and clearSettings makes them absent again. Printers and customPapers
 * combine the settings with the list, and toInfo cuts printers down to the service's limits.
 */
#include "app/inventory.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "log/log.h"
#include "protocol/codec.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

// Wire limits: at most 500 printers, names of 1 to 255 UTF-16 units, descriptions and state
// details cut to 1000 units; each listing attempt gets at most 30 s.
constexpr size_t kMaxPrinters = 500;
constexpr size_t kMaxNameUnits = 255;
constexpr size_t kMaxTextUnits = 1000;
constexpr Duration kListLimit = 30s;

}  // namespace

Inventory::Inventory(InventoryOptions options)
    : backend_(options.backend), clock_(options.clock), listRetry_{1s, 30s, {}} {}

bool Inventory::listPrinters(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    Error err = loadPrinters(ctx);
    if (!err) {
      markListed();
      return true;
    }
    // When ctx has ended, the failure returns false at once without a retry warning.
    if (ctx.Done()) return false;
    // Ceiling(attempt) gives the wait after each failed attempt, with attempt counting from 0.
    const Duration delay = listRetry_.Ceiling(attempt);
    log::Warn("printers not listed, Larkspire stays disconnected until they are, retrying",
              {{"err", err}, {"retry_in", delay}});
    if (!clock_->Sleep(ctx, delay) || ctx.Done()) return false;
  }
}

Error Inventory::loadPrinters(const Context& ctx) {
  // Each attempt has its own 30 s limit, and the list is replaced as a whole only on success, so a
  // failed attempt keeps the previous list.
  auto [limited, cancel] = WithTimeout(ctx, kListLimit);
  auto printers = backend_->List(limited);
  if (!printers) return printers.error();
  const size_t count = printers->size();
  {
    std::lock_guard lock(mu_);
    printers_ = std::move(*printers);
  }
  log::Info("printers listed", {{"count", count}});
  return {};
}

void Inventory::markListed() { listed_.Fire(); }

Error Inventory::waitListed(const Context& ctx) {
  if (listed_.Wait(ctx)) return {};
  return ctx.Err();
}

// Survivors keep their order and are indexed by name; a changed printer overwrites its slot, an
// unknown one is appended, and a later duplicate in changed overwrites the earlier one. Example:
// [A,B,C] with removed {B} and changed {C',D} gives [A,C',D]. A name both removed and changed is
// appended as new.
void Inventory::applyChange(const std::vector<printer::Printer>& changed,
                            const std::vector<std::string>& removed) {
  const std::set<std::string> gone(removed.begin(), removed.end());
  std::lock_guard lock(mu_);
  std::vector<printer::Printer> next;
  std::map<std::string, size_t> position;
  for (auto& p : printers_) {
    if (gone.count(p.OSName)) continue;
    position[p.OSName] = next.size();
    next.push_back(std::move(p));
  }
  for (const auto& p : changed) {
    if (auto it = position.find(p.OSName); it != position.end()) {
      next[it->second] = p;
    } else {
      position[p.OSName] = next.size();
      next.push_back(p);
    }
  }
  printers_ = std::move(next);
}

std::vector<printer::Printer> Inventory::Current() const {
  std::lock_guard lock(mu_);
  return printers_;
}

void Inventory::setSettings(const std::vector<protocol::PrinterSetting>& settings) {
  std::map<std::string, protocol::PrinterSetting> by_name;
  for (const auto& s : settings) by_name[s.OSName] = s;  // a later entry wins
  std::lock_guard lock(mu_);
  settings_ = std::move(by_name);
}

void Inventory::clearSettings() {
  std::lock_guard lock(mu_);
  settings_.reset();
}

// Empty when no settings have arrived yet, when none were set for this printer, or when its
// setting has no custom papers.
std::vector<protocol::CustomPaper> Inventory::customPapers(const std::string& printer) const {
  std::lock_guard lock(mu_);
  if (!settings_) return {};
  auto it = settings_->find(printer);
  if (it == settings_->end() || !it->second.CustomPapers) return {};
  return *it->second.CustomPapers;
}

// Papers are the printer's own, in the capability map's sorted order, followed by custom papers
// whose names are not already there; a missing CustomPapers becomes an empty list, so every view
// has one.
std::vector<PrinterView> Inventory::Printers() const {
  std::lock_guard lock(mu_);
  std::vector<PrinterView> out;
  for (const auto& p : printers_) {
    PrinterView v;
    v.OSName = p.OSName;
    v.State = p.State;
    if (settings_ && settings_->count(p.OSName)) {
      v.Setting = settings_->at(p.OSName);
    } else {
      v.Setting.OSName = p.OSName;
    }
    if (!v.Setting.CustomPapers) v.Setting.CustomPapers.emplace();
    for (const auto& [name, size] : p.Capabilities.Papers) v.Papers.push_back(name);  // sorted map
    for (const auto& c : *v.Setting.CustomPapers) {
      if (std::find(v.Papers.begin(), v.Papers.end(), c.Name) == v.Papers.end()) {
        v.Papers.push_back(c.Name);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The name check comes before the count check, so a printer skipped for its name does not take one
// of the 500 places; once 500 are taken, the rest are dropped with a single warning that gives the
// total.
std::vector<protocol::PrinterInfo> Inventory::toInfo(
    const std::vector<printer::Printer>& printers) {
  std::vector<protocol::PrinterInfo> out;
  for (const auto& p : printers) {
    const size_t units = UTF16Len(p.OSName);
    if (units == 0 || units > kMaxNameUnits) {
      log::Warn("printer left out, its name is longer than Larkspire accepts", {{"length", units}});
      continue;
    }
    if (out.size() == kMaxPrinters) {
      log::Warn("printers left out, Larkspire accepts at most 500", {{"total", printers.size()}});
      break;
    }
    protocol::PrinterInfo info;
    info.OSName = p.OSName;
    info.Description = std::string(CutUTF16(p.Description, kMaxTextUnits));
    info.IsDefault = p.IsDefault;
    info.State = p.State;
    info.StateDetail = std::string(CutUTF16(p.StateDetail, kMaxTextUnits));
    info.Capabilities = p.Capabilities;
    protocol::Normalize(info.Capabilities);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace larkspire::app
