// Every record logged through the default logger while it lives, for tests that check
// what a module logged.
#pragma once

#include <memory>
#include <string>

#include "log/log.h"

namespace larkspire::testing {

struct CapturedLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::ScopedDefault scope{std::make_shared<log::Logger>(sink, log::Level::kDebug)};
  // The records, one JSON line each.
  std::string all() const {
    std::string s;
    for (const auto& l : sink->Lines()) s += l + "\n";
    return s;
  }
};

}  // namespace larkspire::testing
