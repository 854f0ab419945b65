/*
 * Checks how update triggers combine. Merge picks which of two pending requests survives, and
 * Offer puts a request into a TriggerQueue without blocking, merging it into the occupied slot
 * when the queue is full.
 */
#include "update/trigger.h"

#include <gtest/gtest.h>

namespace larkspire::update {
namespace {

// Cases read as (older, newer, kept). A forced request beats an unforced one whatever the
// versions, and a version beats a bare check. Otherwise the higher version wins and ties keep the
// newer; "dev" is invalid and loses.
TEST(Trigger, MergeKeepsTheStrongerRequest) {
  const Trigger v110{"1.1.0", "", false}, v120{"1.2.0", "", false};
  const Trigger v110_forced{"1.1.0", "", true}, v120_forced{"1.2.0", "", true};
  const Trigger check{"", "https://u/agent/latest.json", false};
  const Trigger v120_again{"1.2.0", "https://u/agent/staging/latest.json", false};
  const struct {
    const char* name;
    Trigger older, newer, want;
  } cases[] = {
      {"higher version first", v120, v110, v120},
      {"higher version later", v110, v120, v120},
      {"forced lower beats unforced higher", v110_forced, v120, v110_forced},
      {"forced later beats unforced", v120, v110_forced, v110_forced},
      {"both forced: higher", v120_forced, v110_forced, v120_forced},
      {"equal versions: the later", v120, v120_again, v120_again},
      {"a check loses to a version", v110, check, v110},
      {"a version beats a check", check, v110, v110},
      {"two checks: the later", Trigger{}, check, check},
      {"invalid version loses", Trigger{"dev", "", false}, v110, v110},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Merge(c.older, c.newer), c.want) << c.name;
  }
}

// With one slot, 1.1.0 loses to 1.2.0, then forced 1.0.0 wins, and unforced 1.3.0 cannot displace
// it. After the pop the slot is empty, so 1.3.0 is stored as offered.
TEST(Trigger, OfferNeverWaitsAndMergesIntoTheOneSlot) {
  TriggerQueue queue(1);
  Offer(queue, Trigger{"1.2.0", "", false});
  Offer(queue, Trigger{"1.1.0", "", false});
  Offer(queue, Trigger{"1.0.0", "", true});
  Offer(queue, Trigger{"1.3.0", "", false});
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.TryPop(), (Trigger{"1.0.0", "", true}));
  Offer(queue, Trigger{"1.3.0", "", false});
  EXPECT_EQ(queue.TryPop(), (Trigger{"1.3.0", "", false}));
}

}  // namespace
}  // namespace larkspire::update
