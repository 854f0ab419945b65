// The printer of that name in a batch of the printer watch, or null.
#pragma once

#include <algorithm>
#include <string_view>

#include "printer/backend.h"

namespace larkspire::printer {

inline const Printer* FindPrinter(const Change& change, std::string_view name) {
  auto it = std::find_if(change.Printers.begin(), change.Printers.end(),
                         [&](const Printer& p) { return p.OSName == name; });
  return it == change.Printers.end() ? nullptr : &*it;
}

}  // namespace larkspire::printer
