// The printer inventory and the service's printer settings: the first listing with its
// retries, the changes the backend reports, the custom papers jobs print with, and the
// views the local page shows. Sending changes to the service is the agent core's part.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "localui/agent.h"
#include "printer/backend.h"
#include "protocol/messages.h"
#include "ws/backoff.h"

namespace larkspire::app {

// One printer as the local page shows it.
using PrinterView = localui::PrinterView;

struct InventoryOptions {
  printer::Backend* backend = nullptr;
  // Retry waits of the first listing run on it.
  const Clock* clock = &Clock::Real();
};

class Inventory {
 public:
  explicit Inventory(InventoryOptions options);

  // Lists the printers until it succeeds, waiting 1 s, 2 s, 4 s … at most 30 s between
  // attempts; true once listed, false when ctx ended first.
  bool listPrinters(const Context& ctx);
  // Returns once the first listing has succeeded, or ctx's error.
  Error waitListed(const Context& ctx);

  // Merges a change: removed printers go, changed ones replace theirs in place, new ones
  // are appended.
  void applyChange(const std::vector<printer::Printer>& changed,
                   const std::vector<std::string>& removed);
  std::vector<printer::Printer> Current() const;

  // Replaces the service's settings as a whole (a later entry for a printer wins);
  // clearSettings forgets them until the next printer.config.
  void setSettings(const std::vector<protocol::PrinterSetting>& settings);
  void clearSettings();
  // The custom paper sizes the service set for a printer.
  std::vector<protocol::CustomPaper> customPapers(const std::string& printer) const;
  // Every printer with its papers and its setting (a bare one when the service set none).
  std::vector<PrinterView> Printers() const;

  // Wire form of printers within the service's limits; logs the printers it leaves out.
  static std::vector<protocol::PrinterInfo> toInfo(const std::vector<printer::Printer>& printers);

 private:
  Error loadPrinters(const Context& ctx);
  void markListed();

  printer::Backend* const backend_;
  const Clock* const clock_;
  const ws::Backoff listRetry_;
  Signal listed_;

  mutable std::mutex mu_;  // guards the fields below; never held across backend calls
  std::vector<printer::Printer> printers_;
  std::optional<std::map<std::string, protocol::PrinterSetting>> settings_;
};

}  // namespace larkspire::app
