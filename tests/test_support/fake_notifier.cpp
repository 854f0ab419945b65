/*
 * Plays a spooler's notifier by hand. Notify and Break set a pending flag or an error under mu_
 * and call wake_, which cancels the context of the wait under way; Wait returns whichever was set
 * and clears it. Wait also sets waiting_ and wakes cv_ so WaitForWaiter can tell that a watch is
 * blocked. forwarder lets a backend own notifiers that all act on one shared FakeNotifier.
 */
#include "test_support/fake_notifier.h"

namespace larkspire::testing {

void FakeNotifier::Refuse(Error err) {
  std::lock_guard lock(mu_);
  refused_ = std::move(err);
}

void FakeNotifier::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  waiting_ = false;  // this wait is over; WaitForWaiter waits for the next one
  wake_();
}

void FakeNotifier::Break(Error err) {
  std::lock_guard lock(mu_);
  broken_ = std::move(err);
  waiting_ = false;
  wake_();
}

bool FakeNotifier::WaitForWaiter(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_; });
}

int FakeNotifier::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

bool FakeNotifier::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

Error FakeNotifier::Open(const Context&) {
  std::lock_guard lock(mu_);
  ++opens_;
  if (refused_) return refused_;
  open_ = true;
  return {};
}

Result<bool> FakeNotifier::Wait(const Context& ctx, Duration limit) {
  Context wait = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (!open_) return Error::New("wait on a notifier that is not open");
    std::tie(wait, wake_) = WithCancel(ctx);
    waiting_ = true;
  }
  cv_.notify_all();
  const auto told = [&]() -> Result<bool> {
    // A Break wins over a pending Notify and is consumed, so it fails just one wait.
    if (broken_) return std::exchange(broken_, Error{});
    return std::exchange(pending_, false);
  };
  {
    std::lock_guard lock(mu_);
    // A Notify or Break that came before this wait ends it at once without sleeping.
    if (broken_ || pending_) {
      waiting_ = false;
      wake_ = {};
      return told();
    }
  }
  // Sleeps on the injected clock until limit passes or wake_ cancels; with nothing told, the wait
  // returns false.
  clock_.Sleep(wait, limit);
  std::lock_guard lock(mu_);
  waiting_ = false;
  wake_ = {};
  return told();
}

void FakeNotifier::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

namespace {

class forwarder : public printer::ChangeNotifier {
 public:
  explicit forwarder(std::shared_ptr<FakeNotifier> fake) : fake_(std::move(fake)) {}
  Error Open(const Context& ctx) override { return fake_->Open(ctx); }
  Result<bool> Wait(const Context& ctx, Duration limit) override { return fake_->Wait(ctx, limit); }
  void Close() override { fake_->Close(); }

 private:
  std::shared_ptr<FakeNotifier> fake_;
};

}  // namespace

printer::NotifierFactory FakeNotifier::Factory(std::shared_ptr<FakeNotifier> fake) {
  return [fake] { return std::make_unique<forwarder>(fake); };
}

}  // namespace larkspire::testing
