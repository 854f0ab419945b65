// The CUPS backend's printer watch against a private CUPS: changes that come through
// the printer subscription, and a scheduler that refuses subscriptions.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "printer/cups/cups_backend.h"
#include "printer/cups/ipp.h"
#include "test_support/captured_log.h"
#include "test_support/cups_fixture.h"
#include "test_support/skip.h"

namespace larkspire::printer::cups {
namespace {

using namespace std::chrono_literals;
using testing::CupsServer;

class CupsNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = CupsServer::Shared(&why);
    if (!server_) LARKSPIRE_SKIP_OR_FAIL(why);
  }

  // The next batch of the watch; the bound is well below the watch's one-minute safety
  // listing, so a batch within it came through a notification.
  static std::optional<Change> next(const ChangeStream& stream) {
    auto [limit, stop] = WithTimeout(Context::Background(), 30s);
    return stream->Pop(limit);
  }

  // The server's printer subscriptions.
  static int subscriptions() {
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    int n = 0;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
      n += ippGetName(a) && std::string_view(ippGetName(a)) == "notify-subscription-id";
    }
    return n;
  }

  const CupsServer* server_ = nullptr;
  FakeClock clock_;  // the polling timer: it never fires here
};

const Printer* find(const Change& change, std::string_view name) {
  auto it = std::find_if(change.Printers.begin(), change.Printers.end(),
                         [&](const Printer& p) { return p.OSName == name; });
  return it == change.Printers.end() ? nullptr : &*it;
}

TEST_F(CupsNotifyTest, QueueChangesArriveThroughTheSubscription) {
  CupsBackend backend(clock_);
  const int before = subscriptions();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = backend.Watch(ctx);
  auto first = next(stream);
  ASSERT_TRUE(first) << "a listing follows the subscription at once";
  EXPECT_TRUE(find(*first, "Raw"));
  EXPECT_EQ(subscriptions(), before + 1);

  ASSERT_TRUE(server_->Lpadmin("-p Notified -v file:///dev/null -E -D Notified"));
  auto added = next(stream);
  ASSERT_TRUE(added);
  ASSERT_TRUE(find(*added, "Notified"));

  ASSERT_TRUE(server_->Run("cupsdisable Notified"));
  auto stopped = next(stream);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->Printers.size(), 1u);
  EXPECT_EQ(stopped->Printers[0].State, "offline");
  EXPECT_EQ(stopped->Printers[0].StateDetail, "paused");

  ASSERT_TRUE(server_->Lpadmin("-x Notified"));
  auto removed = next(stream);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Removed, (std::vector<std::string>{"Notified"}));

  cancel();
  EXPECT_FALSE(next(stream)) << "the stream closes with its context";
  EXPECT_EQ(subscriptions(), before) << "the subscription is cancelled at the stop";
}

TEST_F(CupsNotifyTest, RefusedSubscriptionsFallBackToPolling) {
  std::string why;
  std::shared_ptr<CupsServer> refusing = CupsServer::StartRefusingSubscriptions(&why);
  if (!refusing) LARKSPIRE_SKIP_OR_FAIL(why);
  testing::CapturedLog log;
  CupsBackend backend(clock_);
  backend.Notifications = [refusing] {
    return NewSubscriptionNotifier({.Server = refusing->Server()});
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = backend.Watch(ctx);
  // Nothing is listed until the first poll, 10 s after the start.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(stream->Size(), 0u);
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  auto polled = next(stream);
  ASSERT_TRUE(polled);
  EXPECT_TRUE(find(*polled, "Raw"));
  EXPECT_NE(log.all().find("printer change notifications are unavailable: subscribe to printer "
                           "changes: Forbidden; polling every 10s"),
            std::string::npos)
      << log.all();
  cancel();
  EXPECT_FALSE(next(stream));
}

}  // namespace
}  // namespace larkspire::printer::cups
