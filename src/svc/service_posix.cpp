#include "svc/service.h"

namespace larkspire::svc {

namespace {

Error notYet() { return Error::New("the system service is not available on this platform yet"); }

// `run` in the foreground works already; managing a registration does not.
class PromptOnly : public Service {
 public:
  explicit PromptOnly(Runnable* program) : program_(program) {}
  Error Run(const Context& interrupted) override {
    if (program_ == nullptr) return Error::New("no program to run");
    return RunAtPrompt(*program_, interrupted);
  }
  Error Install() override { return notYet(); }
  Error Uninstall() override { return notYet(); }
  Error Start() override { return notYet(); }
  Error Stop() override { return notYet(); }
  Result<State> Status() override { return notYet(); }

 private:
  Runnable* program_;
};

}  // namespace

Result<std::unique_ptr<Service>> New(const ServiceConfig& config, Runnable* program) {
  if (config.Name.empty()) return Error::New("the service configuration has no name");
  return std::unique_ptr<Service>(new PromptOnly(program));
}

bool Interactive() { return true; }

}  // namespace larkspire::svc
