// Watch streams for backends that poll nothing of their own: each stream closes when the
// context it was made for ends, as a real backend's stream does.
#pragma once

#include <mutex>
#include <vector>

#include "base/context.h"
#include "printer/backend.h"

namespace larkspire::printer {

// Makes watch streams that close when their context ends; keeps the registrations for as
// long as it lives.
class StreamCloser {
 public:
  ChangeStream closingStream(const Context& ctx, size_t capacity);

 private:
  std::mutex mu_;  // guards registrations_
  std::vector<Context::Registration> registrations_;
};

}  // namespace larkspire::printer
