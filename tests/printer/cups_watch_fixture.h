// The CUPS backend's printer watch against the shared private CUPS, for the tests of the
// ways the watch hears of changes: the next batch within a bound well below the watch's
// one-minute safety listing (so a batch within it came through a notification), and one
// queue taken through its life, each step seen as the batch it makes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "printer/cups/cups_backend.h"
#include "test_support/cups_fixture.h"
#include "test_support/skip.h"

namespace larkspire::printer::cups {

// The printer of that name in a batch, or null.
inline const Printer* FindPrinter(const Change& change, std::string_view name) {
  auto it = std::find_if(change.Printers.begin(), change.Printers.end(),
                         [&](const Printer& p) { return p.OSName == name; });
  return it == change.Printers.end() ? nullptr : &*it;
}

class CupsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = larkspire::testing::CupsServer::Shared(&why);
    if (!server_) LARKSPIRE_SKIP_OR_FAIL(why);
  }

  static std::optional<Change> next(const ChangeStream& stream) {
    auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    return stream->Pop(limit);
  }

  // Adds the queue `name`, disables it and removes it, each change reaching `stream` as
  // a batch of its own (call with ASSERT_NO_FATAL_FAILURE).
  void followQueue(const ChangeStream& stream, const std::string& name) const {
    ASSERT_TRUE(server_->Lpadmin("-p " + name + " -v file:///dev/null -E -D " + name));
    auto added = next(stream);
    ASSERT_TRUE(added);
    ASSERT_TRUE(FindPrinter(*added, name));

    ASSERT_TRUE(server_->Run("cupsdisable " + name));
    auto stopped = next(stream);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->Printers.size(), 1u);
    EXPECT_EQ(stopped->Printers[0].OSName, name);
    EXPECT_EQ(stopped->Printers[0].State, "offline");
    EXPECT_EQ(stopped->Printers[0].StateDetail, "paused");

    ASSERT_TRUE(server_->Lpadmin("-x " + name));
    auto removed = next(stream);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->Removed, (std::vector<std::string>{name}));
  }

  const larkspire::testing::CupsServer* server_ = nullptr;
  FakeClock clock_;  // the polling timer: it never fires here
};

}  // namespace larkspire::printer::cups
