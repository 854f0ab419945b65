// The console handler's decisions. Wine cannot send a console a close, logoff or
// shutdown event, so these call the handler's logic directly.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>

#include "main/process_facts.h"

namespace larkspire::cli {
namespace {

using namespace std::chrono_literals;

// A clock whose waits end at once, noting how long they were to be.
class NotingClock : public FakeClock {
 public:
  bool Sleep(const Context&, Duration d) const override {
    asked = d;
    return true;
  }
  mutable Duration asked{0};
};

TEST(ConsoleControl, CloseLogoffAndShutdownWaitForTheStopCtrlCDoesNot) {
  const Context interrupt = InterruptContext();
  const struct {
    DWORD event;
    bool handled;
    bool waits;
  } cases[] = {
      {CTRL_CLOSE_EVENT, true, true},    {CTRL_LOGOFF_EVENT, true, true},
      {CTRL_SHUTDOWN_EVENT, true, true}, {CTRL_C_EVENT, true, false},
      {CTRL_BREAK_EVENT, true, false},   {99, false, false},
  };
  for (const auto& [event, handled, waits] : cases) {
    NotingClock clock;
    EXPECT_EQ(onConsoleControl(event, clock, 4500ms), handled) << event;
    EXPECT_EQ(clock.asked, waits ? Duration(4500ms) : Duration(0)) << event;
    if (handled) {
      EXPECT_TRUE(interrupt.Done()) << event;
    }
  }
}

TEST(ConsoleControl, CloseReturnsOnceTheStopHasFinished) {
  FakeClock clock;  // never advanced: only StopFinished can end the wait
  auto handled = std::async(std::launch::async,
                            [&] { return onConsoleControl(CTRL_CLOSE_EVENT, clock, 4500ms); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  StopFinished();
  EXPECT_TRUE(handled.get());
}

}  // namespace
}  // namespace larkspire::cli
