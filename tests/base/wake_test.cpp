/*
 * Tests a waitable handle tied to cancellable scopes. The helper polls the native handle with a
 * zero timeout. The tests require the handle to become signalled and stay so when any attached
 * scope ends, including a scope ended before the handle was made and after a move.
 */
#include "base/wake.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

namespace larkspire {
namespace {

// Whether a wait on the handle would end now.
bool Signalled(const WakeHandle& wake) {
#ifdef _WIN32
  return ::WaitForSingleObject(wake.native(), 0) == WAIT_OBJECT_0;
#else
  pollfd p{wake.native(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
#endif
}

TEST(WakeHandle, SignalledWhenAnyOfItsScopesEnds) {
  // Both orders run, so ending either the first scope or the one added with AlsoOn must signal the
  // handle.
  for (const bool second : {false, true}) {
    auto [a, cancel_a] = WithCancel(Context::Background());
    auto [b, cancel_b] = WithCancel(Context::Background());
    auto wake = WakeHandle::For(a);
    ASSERT_TRUE(wake) << wake.error().message();
    wake->AlsoOn(b);
    EXPECT_FALSE(Signalled(*wake));
    (second ? cancel_b : cancel_a)();
    EXPECT_TRUE(Signalled(*wake)) << "second scope: " << second;
    EXPECT_TRUE(Signalled(*wake)) << "it stays signalled";
  }
}

TEST(WakeHandle, ForAnEndedScopeIsSignalledAtOnceAndMovesWithItsRegistrations) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto wake = WakeHandle::For(ended);
  ASSERT_TRUE(wake);
  EXPECT_TRUE(Signalled(*wake));

  auto [live, end_live] = WithCancel(Context::Background());
  auto first = WakeHandle::For(live);
  ASSERT_TRUE(first);
  // The registration has to follow the moved-to handle, since the cancel comes after the move.
  WakeHandle moved = std::move(*first);
  end_live();
  EXPECT_TRUE(Signalled(moved));
}

}  // namespace
}  // namespace larkspire
