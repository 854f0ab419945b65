// Puts the events the Selector picks from the agent's log into the system's event log,
// off the logging thread: records are queued without waiting (a full queue drops the
// event) and one task writes them. Opening or writing the event log may fail; that is
// logged once and never stops the agent.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "eventlog/select.h"
#include "eventlog/writer.h"
#include "log/log.h"

namespace larkspire::eventlog {

struct ReporterOptions {
  OpenWriter open;  // empty: no event log on this system, every record is ignored
  const Clock* clock = &Clock::Real();
  size_t capacity = 64;  // events waiting to be written
};

class Reporter : public log::Tap {
 public:
  // How long Close waits by default for the queued events to be written.
  static constexpr Duration kCloseWait = std::chrono::seconds(2);

  explicit Reporter(ReporterOptions options);
  ~Reporter() override;  // Close(kCloseWait)
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Record(log::Level level, std::string_view msg, const log::Attr* attrs, size_t n) override;

  // Takes no more events, waits at most `wait` (on the clock) for the queued ones, drops
  // what is left and joins the writing task. A write already under way when the wait ends
  // is waited for: the system's call has no time limit. Later calls do nothing. The
  // owner calls it before the process ends without running destructors.
  void Close(Duration wait = kCloseWait);

 private:
  void writeLoop();
  void failedOnce(const Error& err);

  const ReporterOptions options_;
  Selector selector_;
  BoundedQueue<Event> queue_;
  Signal drained_;  // the writing task has ended
  // Set by Close: events still queued at this point of the clock are dropped.
  std::atomic<SteadyTime> dropAfter_{SteadyTime::max()};
  std::atomic<bool> failed_{false};  // a failure was logged already
  std::atomic<bool> closed_{false};
  std::thread writer_;  // joinable while the system has an event log
};

}  // namespace larkspire::eventlog
