// A service wrapper double: records the operations asked of it, answers from a script,
// and can hold an operation until the test lets it go (a service that never stops).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "svc/service.h"

namespace larkspire::testing {

// How the double answers.
struct FakeServiceScript {
  Result<svc::State> status = svc::State::NotInstalled;
  std::deque<Error> installs;      // one per Install, in order; success once used up
  std::deque<Error> reconfigures;  // one per Reconfigure, likewise
  Error uninstall, start, stop;
  std::string hold;  // the operation ("stop", "start", ...) that waits for Release
};

class FakeService : public svc::Service {
 public:
  using Script = FakeServiceScript;

  explicit FakeService(Script script = {}) : script_(std::move(script)) {}

  Error Run(const svc::InterruptScope& interrupt) override;
  Error Install() override { return next("install", script_.installs); }
  Error Reconfigure() override { return next("reconfigure", script_.reconfigures); }
  Error Uninstall() override { return record("uninstall", script_.uninstall); }
  Error Start() override { return record("start", script_.start); }
  Error Stop() override { return record("stop", script_.stop); }
  Result<svc::State> Status() override;

  // A wrapper handle that forwards to this double, for code that takes ownership of the
  // handle it makes; the double must outlive it.
  std::unique_ptr<svc::Service> Handle();

  // The operations asked for, in order ("status", "stop", "uninstall", "install", ...).
  std::vector<std::string> Calls() const;
  // Lets the held operation return; Returned fires once it has.
  void Release() { release_.Fire(); }
  const Signal& Returned() const { return returned_; }

 private:
  Error record(const std::string& op, Error result);
  // Records `op` and answers with the next scripted result (success once used up).
  Error next(const std::string& op, std::deque<Error>& results);

  Script script_;  // read-only, except installs and reconfigures (guarded by mu_)
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  Signal release_, returned_;
};

}  // namespace larkspire::testing
