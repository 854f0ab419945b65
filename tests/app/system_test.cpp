/*
 * Checks that System gathers host facts through the three SystemProbe callbacks, tidies them, and
 * bounds a slow version call both by its clock and by the caller's scope. Get returns a reference
 * to facts that stay cached, so a later Get does not probe again.
 */
#include "app/system.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "log/log.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;

// A version call that answers only when the test lets it.
struct HeldVersion {
  // Until the test fires this, the version call below blocks, because it waits on a background
  // scope that never ends.
  Signal release;
  SystemProbe Probe(std::string host = "host") {
    return {.os_version = [this]() -> Result<std::string> {
              release.Wait(Context::Background());
              return std::string("10.0.19045");
            },
            .host_name = [host] { return Result<std::string>(host); },
            .machine_key = [] { return Result<std::string>(std::string("machine")); }};
  }
};

TEST(System, FactsAreTrimmedCutAndKeyedOnce) {
  // This is a four-byte UTF-8 character, which takes two UTF-16 units. 150 of them make 300 units,
  // and the cut keeps whole characters only.
  const std::string astral = "\xF0\x9F\x98\x80";
  std::string long_host;
  for (int i = 0; i < 150; ++i) long_host += astral;
  int calls = 0;
  System system(&Clock::Real(),
                {.os_version = [&]() -> Result<std::string> {
                   ++calls;
                   return std::string(" \t6.1.0-13-amd64\n");
                 },
                 .host_name = [&] { return Result<std::string>(long_host); },
                 .machine_key = [] { return Result<std::string>(std::string("Jefe")); }});
  const SystemFacts& facts = system.Get(Context::Background());
  EXPECT_EQ(facts.os_version, "6.1.0-13-amd64");
  EXPECT_EQ(UTF16Len(facts.host), 254u);  // 127 characters of 2 units each
  ASSERT_TRUE(facts.hardware_id);
  // The key is not stored as read; it is passed through protectedID together with a fixed name.
  EXPECT_EQ(*facts.hardware_id, protectedID("Jefe", "larkspire"));
  system.Get(Context::Background());
  // The second Get reuses the cached facts, so the version callback ran once.
  EXPECT_EQ(calls, 1);
}

TEST(System, MissingHostAndKeyAreReportedAsUnknown) {
  auto logs = std::make_shared<log::MemorySink>();
  log::ScopedDefault scoped(std::make_shared<log::Logger>(logs, log::Level::kDebug));
  System system(&Clock::Real(),
                {.os_version = [] { return Result<std::string>(std::string()); },
                 .host_name = [] { return Result<std::string>(std::string()); },
                 .machine_key = [] { return Result<std::string>(Error::New("no machine id")); }});
  const SystemFacts& facts = system.Get(Context::Background());
  // An empty host becomes unknown. The empty version stays empty and logs nothing, so the single
  // line comes from the key failure.
  EXPECT_EQ(facts.host, "unknown");
  EXPECT_FALSE(facts.hardware_id);
  ASSERT_EQ(logs->Lines().size(), 1u);
  EXPECT_NE(logs->Lines()[0].find("hardware id unknown"), std::string::npos);
}

TEST(System, ASlowVersionCallGetsFiveSecondsOnTheClock) {
  FakeClock clock;
  HeldVersion held;
  auto system = std::make_unique<System>(&clock, held.Probe());
  // Advancing to the next wake moves the fake clock past the five-second limit, so Get returns
  // without the version.
  std::thread waiter([&] { clock.AdvanceToNextWake(); });
  const SystemFacts& facts = system->Get(Context::Background());
  waiter.join();
  EXPECT_EQ(facts.os_version, "");
  EXPECT_EQ(facts.host, "host");
  // The call has to be released first; otherwise the reset below would block on it forever.
  held.release.Fire();
  system.reset();  // joins the late call
}

TEST(System, AStoppingAgentDoesNotWaitForTheVersion) {
  FakeClock clock;
  HeldVersion held;
  System system(&clock, held.Probe());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(system.Get(ctx).os_version, "");
  held.release.Fire();
}

}  // namespace
}  // namespace larkspire::app
