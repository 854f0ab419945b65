/*
 * Streams are shared bounded queues closed by a context callback; the closer keeps each
 * registration, under its mutex, while it lives.
 */
#include "test_support/stream_closer.h"

namespace larkspire::printer {

ChangeStream StreamCloser::closingStream(const Context& ctx, size_t capacity) {
  auto stream = std::make_shared<BoundedQueue<Change>>(capacity);
  auto reg = ctx.OnDone([stream] { stream->Close(); });
  std::lock_guard lock(mu_);
  registrations_.push_back(std::move(reg));
  return stream;
}

}  // namespace larkspire::printer
