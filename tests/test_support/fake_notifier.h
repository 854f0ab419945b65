// A spooler's change notifications played by hand, on an injected clock: the test says
// when the spooler tells of a change, refuses to tell, or stops telling (as a restarted
// spooler does), and sees whether the watch is waiting and whether it let go.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "printer/notify.h"

namespace larkspire::testing {

class FakeNotifier : public printer::ChangeNotifier {
 public:
  explicit FakeNotifier(const Clock& clock) : clock_(clock) {}

  // Opens fail with err from now on; an empty error lets them succeed again.
  void Refuse(Error err);
  // The spooler tells of a change: the wait under way (or the next one) ends with true.
  void Notify();
  // The wait under way (or the next one) fails with err, as listening that broke does.
  void Break(Error err);
  // Blocks (in real time, at most `timeout`) until a watch waits for a notification.
  bool WaitForWaiter(Duration timeout = std::chrono::seconds(10)) const;
  int Opens() const;
  bool IsOpen() const;

  Error Open(const Context& ctx) override;
  Result<bool> Wait(const Context& ctx, Duration limit) override;
  void Close() override;

  // A factory whose notifiers all forward to `fake`, for backends that make their own.
  static printer::NotifierFactory Factory(std::shared_ptr<FakeNotifier> fake);

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error refused_;  // guarded by mu_
  Error broken_;   // guarded by mu_
  bool pending_ = false;
  bool open_ = false;
  bool waiting_ = false;
  int opens_ = 0;
  CancelFunc wake_;  // ends the wait under way
};

}  // namespace larkspire::testing
