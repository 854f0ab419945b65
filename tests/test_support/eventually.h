// Waiting in tests for progress that other threads make (never for time to pass).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace larkspire::testing {

// True once cond() holds; false if it still does not after `limit`. Asks quickly at first
// and then less often, so that a condition that costs a request is not asked in a loop.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause(200);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  return true;
}

}  // namespace larkspire::testing
