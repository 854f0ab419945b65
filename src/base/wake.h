// Wake-up handles: an operating-system object that a wait on sockets or child processes
// takes among the objects it waits for, so that the wait also ends the moment a context
// does, without waking up now and then to look. An eventfd on POSIX, a manual-reset event
// on Windows; once signalled it stays signalled.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace larkspire {

class WakeHandle {
 public:
#ifdef _WIN32
  using Native = void*;  // an event HANDLE
#else
  using Native = int;  // an eventfd, readable once signalled
#endif

  // A handle that is signalled when ctx ends (at once if it has ended already).
  static Result<WakeHandle> For(const Context& ctx);

  WakeHandle(WakeHandle&& other) noexcept;
  WakeHandle& operator=(WakeHandle&& other) noexcept;
  ~WakeHandle();
  WakeHandle(const WakeHandle&) = delete;
  WakeHandle& operator=(const WakeHandle&) = delete;

  // Also signals the handle when `other` ends: one wait that ends with either scope.
  void AlsoOn(const Context& other);

  Native native() const { return native_; }

 private:
  explicit WakeHandle(Native native) : native_(native) {}
  static Result<Native> create();
  static void signal(Native native);
  static void close(Native native);
  void reset();

  Native native_;
  // Dropped before the handle is closed; each waits for a callback in progress.
  std::vector<Context::Registration> regs_;
};

}  // namespace larkspire
