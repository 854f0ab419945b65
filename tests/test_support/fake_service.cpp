/*
 * Records each operation name under mu_ and returns its scripted error. The operation named by
 * script_.hold blocks on release_ until Release, then fires returned_. Forward lets code take
 * ownership of a Service that calls back into this double.
 */
#include "test_support/fake_service.h"

namespace larkspire::testing {

Error FakeService::record(const std::string& op, Error result) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
  }
  // The name is recorded and the lock dropped before blocking, so Calls shows a held operation
  // while it waits.
  if (op == script_.hold) {
    release_.Wait(Context::Background());
    returned_.Fire();
  }
  return result;
}

Error FakeService::Run(const svc::InterruptScope&) { return record("run", {}); }

Error FakeService::next(const std::string& op, std::deque<Error>& results) {
  Error result;
  {
    std::lock_guard lock(mu_);
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
  }
  return record(op, result);
}

Result<svc::State> FakeService::Status() {
  (void)record("status", {});
  // Status records itself too, so a hold of "status" blocks it.
  return script_.status;
}

namespace {
class Forward : public svc::Service {
 public:
  explicit Forward(svc::Service* to) : to_(to) {}
  Error Run(const svc::InterruptScope& interrupt) override { return to_->Run(interrupt); }
  Error Install() override { return to_->Install(); }
  Error Reconfigure() override { return to_->Reconfigure(); }
  Error Uninstall() override { return to_->Uninstall(); }
  Error Start() override { return to_->Start(); }
  Error Stop() override { return to_->Stop(); }
  Result<svc::State> Status() override { return to_->Status(); }

 private:
  svc::Service* to_;
};
}  // namespace

std::unique_ptr<svc::Service> FakeService::Handle() { return std::make_unique<Forward>(this); }

std::vector<std::string> FakeService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace larkspire::testing
