/*
 * Reports the system's printers: it reads the backend's list, fails with the spooler advice when
 * the list can't be read, and warns when there are none. Otherwise it gives the count, up to
 * twenty names with their state, and the default printer.
 */
#include "base/text.h"
#include "diagnose/shared.h"

namespace larkspire::diagnose {

namespace {
// Enough to find the printer in question; the local page lists them all.
constexpr size_t kListedPrinters = 20;
}  // namespace

Outcome checkSpooler(Shared& s, const Context& ctx) {
  auto backend = s.env.backend();
  auto printers = backend->List(ctx);
  if (!printers) return Fail(printers.error().message(), spoolerAction());
  if (printers->empty()) return Warn("no printers", "add a printer in the system's settings");
  std::string listed, default_name = "none";
  for (size_t i = 0; i < printers->size(); ++i) {
    const printer::Printer& p = (*printers)[i];
    if (p.IsDefault) default_name = p.OSName;
    // Names past the twentieth are not listed, but the loop goes on so that a default printer
    // further down is still found.
    if (i >= kListedPrinters) continue;
    listed += Str(i == 0 ? "" : ", ", p.OSName, " (", p.State,
                  p.StateDetail.empty() ? "" : ": " + p.StateDetail, ")");
  }
  if (printers->size() > kListedPrinters) listed += ", ...";
  return Ok(Str(printers->size(), printers->size() == 1 ? " printer: " : " printers: ", listed,
                "; default ", default_name));
}

}  // namespace larkspire::diagnose
