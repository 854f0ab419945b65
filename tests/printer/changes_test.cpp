#include "printer/changes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "test_support/fake_notifier.h"

namespace larkspire::printer {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifier;

// A watch over a spooler whose printers the test sets, counting its listings.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { setPrinters({{.OSName = "Office", .State = "online"}}); }
  void TearDown() override {
    cancel_();
    if (watch_.joinable()) watch_.join();
  }

  void setPrinters(std::vector<Printer> printers) {
    std::lock_guard lock(mu_);
    printers_ = std::move(printers);
  }
  int listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }
  void run(ChangeNotifier* notifier) {
    watch_ = std::thread([this, notifier] {
      WatchChanges(ctx_, stream_,
                   {.clock = &clock_,
                    .list = [this](const Context&) -> Result<std::vector<Printer>> {
                      std::lock_guard lock(mu_);
                      ++listings_;
                      return printers_;
                    },
                    .notifier = notifier,
                    .logger = &logger_});
    });
  }
  // The next batch, within a real-time bound that only a hang reaches.
  std::optional<Change> next() {
    auto [limit, stop] = WithTimeout(Context::Background(), 10s);
    return stream_->Pop(limit);
  }
  int logged(std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  Duration since(SteadyTime t) const { return clock_.Monotonic() - t; }

  FakeClock clock_;
  FakeNotifier notifier_{clock_};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  ChangeStream stream_ = std::make_shared<BoundedQueue<Change>>(1);
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread watch_;
  std::mutex mu_;
  std::vector<Printer> printers_;  // guarded by mu_
  int listings_ = 0;               // guarded by mu_

 public:
  WatchTest() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
};

TEST_F(WatchTest, ListsWhenNotifiedAndOnceAMinuteOtherwise) {
  const SteadyTime start = clock_.Monotonic();
  run(&notifier_);
  // Listening starts with a listing, for what changed before anybody listened.
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Printers.size(), 1u);
  EXPECT_EQ(since(start), 0s);

  // A notification brings the change at once, without any time passing.
  ASSERT_TRUE(notifier_.WaitForWaiter());
  setPrinters({{.OSName = "Office", .State = "offline", .StateDetail = "paper out"}});
  notifier_.Notify();
  auto told = next();
  ASSERT_TRUE(told);
  ASSERT_EQ(told->Printers.size(), 1u);
  EXPECT_EQ(told->Printers[0].StateDetail, "paper out");
  EXPECT_EQ(since(start), 0s);

  // A notification for nothing the agent reports lists and pushes nothing.
  ASSERT_TRUE(notifier_.WaitForWaiter());
  notifier_.Notify();
  ASSERT_TRUE(notifier_.WaitForWaiter());
  EXPECT_EQ(listings(), 3);
  EXPECT_EQ(stream_->Size(), 0u);

  // A change the spooler did not tell of is found by the safety listing a minute later.
  setPrinters({});
  const SteadyTime quiet = clock_.Monotonic();
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  auto safety = next();
  ASSERT_TRUE(safety);
  EXPECT_EQ(safety->Removed, (std::vector<std::string>{"Office"}));
  EXPECT_EQ(since(quiet), 1min);
  EXPECT_EQ(logged("unavailable"), 0);
}

TEST_F(WatchTest, PollsEveryTenSecondsWhileNotificationsAreUnavailable) {
  notifier_.Refuse(Error::New("subscriptions refused"));
  const SteadyTime start = clock_.Monotonic();
  run(&notifier_);
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(next());  // the first poll: every printer
  EXPECT_EQ(since(start), 10s);
  EXPECT_EQ(logged("printer change notifications are unavailable: subscriptions refused; "
                   "polling every 10s"),
            1);

  // Polling goes on every 10 s; notifications are asked for again after 5 minutes, and
  // a second refusal is not logged again.
  setPrinters({{.OSName = "Office", .State = "offline"}});
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(next());
  EXPECT_EQ(since(start), 20s);
  while (since(start) < 5min + 10s) ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(notifier_.Opens(), 2);
  EXPECT_EQ(logged("unavailable"), 1);
  EXPECT_EQ(listings(), 31);

  // Once they work, the watch lists at once and then waits for them.
  notifier_.Refuse({});
  setPrinters({{.OSName = "Office", .State = "online"}});
  while (notifier_.Opens() < 3) ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(next());
  ASSERT_TRUE(notifier_.WaitForWaiter());
  EXPECT_EQ(logged("printer change notifications are back"), 1);

  // Listening that breaks (the spooler restarted) falls back to polling, logged once per
  // outage, with a listing at once for whatever came with the break.
  setPrinters({});
  notifier_.Break(Error::New("subscription #1 does not exist"));
  auto broke = next();
  ASSERT_TRUE(broke);
  EXPECT_EQ(broke->Removed, (std::vector<std::string>{"Office"}));
  EXPECT_FALSE(notifier_.IsOpen());
  EXPECT_EQ(logged("unavailable: subscription #1 does not exist"), 1);
  const int before = listings();
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(listings(), before + 1) << "polling again every 10 s";
}

TEST_F(WatchTest, StopEndsTheWaitForANotification) {
  run(&notifier_);
  ASSERT_TRUE(next());
  ASSERT_TRUE(notifier_.WaitForWaiter());
  cancel_();
  EXPECT_FALSE(next()) << "the stream closes";
  watch_.join();
  EXPECT_FALSE(notifier_.IsOpen()) << "the notifier is let go";
  EXPECT_EQ(listings(), 1);
}

}  // namespace
}  // namespace larkspire::printer

namespace larkspire::printer {
namespace {

// The CUPS backend's choice between cupsd's signals and a subscription, played by two
// doubles: the first that opens is the one waited on, each open chooses again, and when
// none opens the error names every reason.
TEST(FirstOf, TakesTheFirstThatOpensAndNamesEveryRefusal) {
  FakeClock clock;
  auto bus = std::make_shared<FakeNotifier>(clock);
  auto pull = std::make_shared<FakeNotifier>(clock);
  auto notifier = FirstOf({FakeNotifier::Factory(bus), FakeNotifier::Factory(pull)});

  bus->Refuse(Error::New("connect to the bus: no bus"));
  ASSERT_FALSE(notifier->Open(Context::Background()));
  EXPECT_FALSE(bus->IsOpen());
  EXPECT_TRUE(pull->IsOpen());
  pull->Notify();
  auto told = notifier->Wait(Context::Background(), std::chrono::seconds(1));
  ASSERT_TRUE(told);
  EXPECT_TRUE(*told);
  notifier->Close();
  EXPECT_FALSE(pull->IsOpen());

  bus->Refuse({});
  ASSERT_FALSE(notifier->Open(Context::Background()));
  EXPECT_TRUE(bus->IsOpen()) << "the better way is taken again once it opens";
  EXPECT_FALSE(pull->IsOpen());
  notifier->Close();

  bus->Refuse(Error::New("connect to the bus: no bus"));
  pull->Refuse(Error::New("subscribe to printer changes: Forbidden"));
  Error err = notifier->Open(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "connect to the bus: no bus; subscribe to printer changes: Forbidden");
  EXPECT_FALSE(notifier->Wait(Context::Background(), std::chrono::seconds(1)));
}

Printer fullPrinter() {
  Printer p{.OSName = "Office", .Description = "Second floor", .State = "online"};
  protocol::Capabilities& caps = p.Capabilities;
  caps.Papers["A4"] = {2100, 2970};
  caps.Papers["Roll"] = {800, std::nullopt};
  caps.Bins = {"Tray 1", "Tray 2"};
  caps.Dpis = {"600x600"};
  caps.Copies = 99;
  caps.Extent = {{{100, 100}, {2200, 3560}}};
  caps.Medias = {"Plain"};
  caps.Nup = {1, 2};
  caps.Printrate = protocol::Printrate{"ppm", 20};
  return p;
}

// The watch reports a printer again when anything in its record changed, and only then.
TEST(ChangeTracker, ReportsAPrinterWhenAnyFieldOfItsRecordChanges) {
  using Edit = void (*)(Printer&);
  const std::pair<const char*, Edit> edits[] = {
      {"description", [](Printer& p) { p.Description = "Third floor"; }},
      {"default", [](Printer& p) { p.IsDefault = true; }},
      {"state", [](Printer& p) { p.State = "offline"; }},
      {"state detail", [](Printer& p) { p.StateDetail = "media-empty"; }},
      {"paper size", [](Printer& p) { p.Capabilities.Papers["Roll"][1] = 1200; }},
      {"paper name",
       [](Printer& p) {
         p.Capabilities.Papers.emplace("A5", std::array{std::optional{1480}, std::optional{2100}});
       }},
      {"bins", [](Printer& p) { p.Capabilities.Bins.push_back("Tray 3"); }},
      {"dpis", [](Printer& p) { p.Capabilities.Dpis[0] = "1200x1200"; }},
      {"duplex", [](Printer& p) { p.Capabilities.Duplex = true; }},
      {"color", [](Printer& p) { p.Capabilities.Color = true; }},
      {"collate", [](Printer& p) { p.Capabilities.Collate = true; }},
      {"copies", [](Printer& p) { p.Capabilities.Copies = 1; }},
      {"extent", [](Printer& p) { p.Capabilities.Extent.reset(); }},
      {"medias", [](Printer& p) { p.Capabilities.Medias.clear(); }},
      {"nup",
       [](Printer& p) {
         p.Capabilities.Nup = {2, 1};
       }},
      {"print rate", [](Printer& p) { p.Capabilities.Printrate->Rate = 21; }},
      {"custom paper", [](Printer& p) { p.Capabilities.SupportsCustomPaperSize = true; }},
      // Bytes that move from one string to its neighbour change the record too.
      {"split",
       [](Printer& p) {
         p.Capabilities.Bins = {"Tray 1T", "ray 2"};
       }},
  };
  for (const auto& [field, edit] : edits) {
    SCOPED_TRACE(field);
    ChangeTracker tracker;
    const Printer before = fullPrinter();
    Printer after = before;
    edit(after);
    ASSERT_NE(after, before);
    EXPECT_EQ(tracker.Next({before}), (Change{.Printers = {before}}));
    EXPECT_EQ(tracker.Next({before}), Change{}) << "nothing changed";
    EXPECT_EQ(tracker.Next({after}), (Change{.Printers = {after}}));
    EXPECT_EQ(tracker.Next({after}), Change{});
  }
}

TEST(ChangeTracker, NamesRemovedPrintersAndReportsAllAfterAFailedListing) {
  ChangeTracker tracker;
  Printer office = fullPrinter(), lobby = fullPrinter(), annex = fullPrinter();
  lobby.OSName = "Lobby";
  annex.OSName = "Annex";
  tracker.Next({office, lobby, annex});
  EXPECT_EQ(tracker.Next({office}), (Change{.Removed = {"Annex", "Lobby"}}));
  EXPECT_TRUE(tracker.Failed()) << "the first failure of an outage";
  EXPECT_FALSE(tracker.Failed());
  EXPECT_EQ(tracker.Next({office}), (Change{.Printers = {office}}))
      << "the spooler is back: every printer again";
}

}  // namespace
}  // namespace larkspire::printer
