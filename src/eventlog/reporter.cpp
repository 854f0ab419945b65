/*
 * Hands picked records to one writing thread through a bounded queue. Close stops intake and sets
 * a deadline after which queued events are dropped unwritten. It then waits for the drained signal
 * and joins or detaches the thread. Without an opener, the queue is closed and the signal fired at
 * construction, so Close returns at once.
 */
#include "eventlog/reporter.h"

namespace larkspire::eventlog {

Reporter::Reporter(ReporterOptions options)
    : options_(std::move(options)), selector_(options_.clock), queue_(options_.capacity) {
  if (options_.open) {
    writer_ = std::thread([this] { writeLoop(); });
  } else {
    queue_.Close();
    drained_.Fire();
  }
}

Reporter::~Reporter() { Close(); }

void Reporter::Record(log::Level level, std::string_view msg, const log::Attr* attrs, size_t n) {
  if (!options_.open || closed_.load() || level < log::Level::kInfo) return;
  auto event = selector_.Pick(level, msg, attrs, n);
  if (!event || queue_.TryPush(std::move(*event))) return;
  // A push refused because Close already closed the queue is not warned about; only a full, open
  // queue is.
  if (!closed_.load()) failedOnce(Error::New("event log queue full, event dropped"));
}

void Reporter::Close(Duration wait) {
  if (closed_.exchange(true)) return;
  dropAfter_.store(options_.clock->Monotonic() + wait);
  queue_.Close();
  {
    const ClockLimit limit(Context::Background(), *options_.clock, wait);
    drained_.Wait(limit.ctx());
  }
  if (!writer_.joinable()) return;
  // The last owner may be a record the writing task logs itself.
  if (writer_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, so it is left to end on its own.
    writer_.detach();
  } else {
    writer_.join();
  }
}

void Reporter::writeLoop() {
  struct Done {
    Signal* s;
    ~Done() { s->Fire(); }
  } done{&drained_};
  // Opened here rather than at start-up: the system's call may wait on its service.
  auto writer = options_.open();
  if (!writer) failedOnce(writer.error());
  while (auto event = queue_.Pop(Context::Background())) {
    // Past the deadline, events are still popped but not written, so the queue empties and the
    // loop ends quickly.
    if (!writer || !*writer || options_.clock->Monotonic() >= dropAfter_.load()) continue;
    if (Error err = (*writer)->Write(*event)) failedOnce(err);
  }
}

void Reporter::failedOnce(const Error& err) {
  if (failed_.exchange(true)) return;
  log::Warn("event log not written, later failures are not logged", {{"err", err}});
}

}  // namespace larkspire::eventlog
