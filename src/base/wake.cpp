/*
 * Owns the platform wake object behind WakeHandle: For creates it and ties it to a context, moves
 * hand the native value over and leave kNone behind, and reset drops the context registrations
 * before closing the object. Each AlsoOn adds one registration whose callback signals the native
 * value held at that moment.
 */
#include "base/wake.h"

#include <utility>

namespace larkspire {

namespace {

#ifdef _WIN32
// The value that marks a handle with nothing to close: a null HANDLE here, and -1 below, which is
// never a valid descriptor.
constexpr WakeHandle::Native kNone = nullptr;
#else
constexpr WakeHandle::Native kNone = -1;
#endif

}  // namespace

Result<WakeHandle> WakeHandle::For(const Context& ctx) {
  auto native = create();
  if (!native) return native.error();
  WakeHandle wake(*native);
  wake.AlsoOn(ctx);
  return wake;
}

WakeHandle::WakeHandle(WakeHandle&& other) noexcept
    : native_(std::exchange(other.native_, kNone)), regs_(std::move(other.regs_)) {}

WakeHandle& WakeHandle::operator=(WakeHandle&& other) noexcept {
  if (this != &other) {
    reset();
    native_ = std::exchange(other.native_, kNone);
    regs_ = std::move(other.regs_);
  }
  return *this;
}

WakeHandle::~WakeHandle() { reset(); }

void WakeHandle::reset() {
  regs_.clear();
  if (native_ != kNone) close(std::exchange(native_, kNone));
}

void WakeHandle::AlsoOn(const Context& other) {
  // The callback holds the handle's value, not this object, which may move.
  regs_.push_back(other.OnDone([native = native_] { signal(native); }));
}

}  // namespace larkspire
