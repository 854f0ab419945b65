/*
 * Tests sysAPI against FakeSpooler, which scripts the spooler's answers, failures and crashes and
 * counts calls and handles. The tests cover the size-then-data call pattern and error texts that
 * name the failed call and quote the printer. They also cover aborts after a failed document,
 * holding a job by pausing it, and the driver queries. In the fixture, TearDown checks that every
 * handle opened was closed exactly once.
 */
#include "printer/winspool/sys_api.h"

#include <gtest/gtest.h>

#include "printer/backend.h"
#include "winspool/fake_spooler.h"

namespace larkspire::printer::winspool {
namespace {

using testing::FakeSpooler;

class SysAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each fixture test starts with the queue "Raw", so tests that add a printer see it second.
    spool_.SetPrinter({.Name = "Raw", .Port = "IP_10.0.0.9", .Driver = "Generic / Text Only"});
  }
  // Every handle opened was closed exactly once, whatever the outcome.
  void TearDown() override {
    EXPECT_EQ(spool_.OpenHandles(), 0);
    EXPECT_EQ(spool_.BadCloses(), 0);
  }

  FakeSpooler spool_;
  sysAPI api_{spool_};
};

TEST_F(SysAPITest, EnumeratesPrintersThroughTheBufferProtocol) {
  spool_.SetPrinter({.Name = "Office", .Comment = "2nd floor", .Status = 0x10, .DevMode = "dm"});
  auto printers = api_.enumPrinters();
  ASSERT_TRUE(printers.ok()) << printers.error().message();
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_EQ((*printers)[1].Comment, "2nd floor");
  EXPECT_EQ((*printers)[1].DevMode, "dm");
  // The first call asks for the size and the second fetches the data.
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 2);  // size, then data

  FakeSpooler none;
  auto empty = sysAPI(none).enumPrinters();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An empty list needs no data call, so EnumPrinters runs once.
  EXPECT_EQ(none.Calls("EnumPrinters"), 1);
}

TEST_F(SysAPITest, ListThatGrowsBetweenSizeAndDataCalls) {
  // Grows once: the data call is retried with the larger size.
  spool_.BeforeEnum([this](int call) {
    // Call 0 asks for the size and call 1 is the first data call. Adding a printer before call 1
    // makes the buffer too small, so one more data call follows, three calls in all.
    if (call == 1) spool_.SetPrinter({.Name = "Added"});
  });
  auto printers = api_.enumPrinters();
  ASSERT_TRUE(printers.ok()) << printers.error().message();
  EXPECT_EQ(printers->size(), 2u);
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 3);

  // Grows before every data call: three data calls, then the spooler's error.
  spool_.ResetCalls();
  spool_.BeforeEnum([this](int call) {
    // The list grows before every data call. After one size call and three data calls, four in
    // all, sysAPI stops and passes on error 122 with its code.
    if (call > 0) spool_.SetPrinter({.Name = "Added " + std::to_string(call)});
  });
  printers = api_.enumPrinters();
  ASSERT_FALSE(printers.ok());
  EXPECT_EQ(printers.error().message(), "EnumPrintersW: spooler error 122");
  EXPECT_EQ(printers.error().Code(), 122);
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 4);
}

TEST_F(SysAPITest, EnumerationFailures) {
  spool_.FailNext("EnumPrinters", 1722);
  auto printers = api_.enumPrinters();
  ASSERT_FALSE(printers.ok());
  EXPECT_EQ(printers.error().message(), "EnumPrintersW: spooler error 1722");

  // With an overstated count, enumPrinters reports an empty buffer instead of returning records.
  spool_.OverstateCount(1);
  printers = api_.enumPrinters();
  ASSERT_FALSE(printers.ok());
  EXPECT_EQ(printers.error().message(), "EnumPrintersW: spooler returned an empty buffer");
}

TEST_F(SysAPITest, DefaultPrinter) {
  auto none = api_.defaultPrinter();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no default printer");

  // A non-ASCII name comes back as the same UTF-8 text.
  spool_.SetDefault("Bürodrucker");
  EXPECT_EQ(api_.defaultPrinter().value(), "Bürodrucker");

  spool_.FailNext("GetDefaultPrinter", 5);
  EXPECT_EQ(api_.defaultPrinter().error().message(), "GetDefaultPrinterW: spooler error 5");
}

TEST_F(SysAPITest, JobsOfAQueue) {
  // 600 jobs are queued, but enumJobs asks for 512 and gets the first 512.
  for (uint32_t id = 1; id <= 600; id++) spool_.AddJob("Raw", {id, "doc " + std::to_string(id), 0});
  auto jobs = api_.enumJobs("Raw");
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  EXPECT_EQ(jobs->size(), 512u);
  EXPECT_EQ(spool_.LastJobsAsked(), 512u);
  EXPECT_EQ(jobs->front(), (rawJob{1, "doc 1", 0}));

  auto missing = api_.enumJobs("Gone \"old\"");
  ASSERT_FALSE(missing.ok());
  // The printer name is quoted with its inner quotes escaped, and a NUL shows as \x00.
  EXPECT_EQ(missing.error().message(), "OpenPrinterW(\"Gone \\\"old\\\"\"): spooler error 1801");
  EXPECT_EQ(api_.enumJobs(std::string("A\0B", 3))
                .error()
                .message()
                .rfind("OpenPrinterW(\"A\\x00B\"): ", 0),
            0u);

  // Wine's answer: failure without an error code.
  spool_.FailNext("EnumJobs", 0);
  EXPECT_EQ(api_.enumJobs("Raw").error().message(), "EnumJobsW(\"Raw\"): spooler error 0");
  spool_.OverstateCount(1000);
  EXPECT_EQ(api_.enumJobs("Raw").error().message(),
            "EnumJobsW(\"Raw\"): spooler returned an empty buffer");
  // Each open was matched by a close, including on the failures above.
  EXPECT_EQ(spool_.Opens(), spool_.Calls("ClosePrinter"));
}

TEST_F(SysAPITest, OneJobByItsID) {
  for (uint32_t id = 1; id <= 600; id++) spool_.AddJob("Raw", {id, "doc " + std::to_string(id), 0});
  // Job 600 lies beyond the 512 that enumJobs reads, yet getJob finds it by id.
  auto job = api_.getJob("Raw", 600);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, (rawJob{600, "doc 600", 0}));
  EXPECT_EQ(spool_.Calls("GetJob"), 2) << "size, then data";

  // ERROR_INVALID_PARAMETER: the queue does not hold it.
  job = api_.getJob("Raw", 601);
  ASSERT_TRUE(job.ok()) << job.error().message();
  // A job the queue does not hold is an empty result, not an error.
  EXPECT_EQ(*job, std::nullopt);

  spool_.FailNext("GetJob", 5);
  EXPECT_EQ(api_.getJob("Raw", 1).error().message(), "GetJobW(\"Raw\", 1): spooler error 5");
  EXPECT_EQ(api_.getJob("Gone", 1).error().message(), "OpenPrinterW(\"Gone\"): spooler error 1801");
  EXPECT_EQ(spool_.Opens(), spool_.Calls("ClosePrinter"));
}

TEST_F(SysAPITest, RawDocumentWrittenInPieces) {
  spool_.SetNextJobID(41);
  // Each write takes at most 3 bytes. The 10 bytes are read as 4, 4 and 2; the 4-byte pieces need
  // 3 and 1, and the 2-byte piece needs 1, so 5 writes in all.
  spool_.LimitWrites(3);
  // Read 4 bytes at a time, each piece taken 3 bytes at a time.
  auto job = api_.writeRaw("Raw", "Invoice 7", testing::Bytes("0123456789", 4));
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, 41u);
  auto docs = spool_.Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Data, "0123456789");
  EXPECT_EQ(docs[0].Writes, 5);
  EXPECT_EQ(docs[0].Name, "Invoice 7");
  EXPECT_EQ(docs[0].Datatype, "RAW");
  EXPECT_TRUE(docs[0].Ended);
  EXPECT_FALSE(docs[0].Aborted);
}

// AbortPrinter is expected only for failures after StartDocPrinter succeeded and before
// EndDocPrinter. A failed open, start or end is not aborted. A spooler that accepts no bytes is
// reported as its own failure.
TEST_F(SysAPITest, RawDocumentFailures) {
  struct Case {
    const char* fail;  // the function that fails, "none-accepted" or "read"
    std::string want;
    bool aborted;
  } cases[] = {
      {"StartDocPrinter",
       "StartDocPrinterW (the driver may reject RAW data, use a Generic / Text Only queue): spooler error 1804",
       false},
      {"StartPagePrinter", "StartPagePrinter: spooler error 1804", true},
      {"WritePrinter", "WritePrinter: spooler error 1804", true},
      {"none-accepted", "WritePrinter: the spooler accepted no bytes", true},
      {"read", "read the document: disk gone", true},
      {"EndPagePrinter", "EndPagePrinter: spooler error 1804", true},
      {"EndDocPrinter", "EndDocPrinter: spooler error 1804", false},
      {"OpenPrinter", "OpenPrinterW(\"Raw\"): spooler error 1804", false},
  };
  for (const auto& c : cases) {
    // A fresh spooler for each row keeps failures and counts from carrying over.
    FakeSpooler spool;
    spool.SetPrinter({.Name = "Raw"});
    ReadChunk read = testing::Bytes("data");
    if (std::string_view(c.fail) == "none-accepted") {
      spool.LimitWrites(0);
    } else if (std::string_view(c.fail) == "read") {
      read = [](char*, size_t) -> Result<size_t> { return Error::New("disk gone"); };
    } else {
      spool.FailNext(c.fail, 1804);
    }
    auto job = sysAPI(spool).writeRaw("Raw", "doc", read);
    ASSERT_FALSE(job.ok()) << c.fail;
    EXPECT_EQ(job.error().message(), c.want);
    EXPECT_EQ(spool.Calls("AbortPrinter"), c.aborted ? 1 : 0) << c.fail;
    EXPECT_EQ(spool.OpenHandles(), 0) << c.fail;
    EXPECT_EQ(spool.BadCloses(), 0) << c.fail;
  }
}

TEST_F(SysAPITest, DocumentNameWithANulFailsAfterClosingThePrinter) {
  // The name is checked only after the printer is opened. The open is still closed, as TearDown
  // checks, and no document is started.
  auto job = api_.writeRaw("Raw", std::string("a\0b", 3), testing::Bytes("data"));
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message(), "text \"a\\x00b\" holds a NUL character");
  EXPECT_EQ(spool_.Opens(), 1);
  EXPECT_EQ(spool_.Calls("StartDocPrinter"), 0);
}

TEST_F(SysAPITest, CancelJob) {
  spool_.AddJob("Raw", {7, "larkspire job-1", kJobStatusSpooling});
  EXPECT_FALSE(api_.cancelJob("Raw", 7));
  // Deleted records each (printer, id) pair that was cancelled.
  EXPECT_EQ(spool_.Deleted(), (std::vector<std::pair<std::string, uint32_t>>{{"Raw", 7}}));
  const Error gone = api_.cancelJob("Raw", 7);
  // A second cancel finds the job gone and returns ErrJobEnded rather than a spooler error.
  EXPECT_TRUE(gone.Is(ErrJobEnded()));
  EXPECT_EQ(gone.message(), "spooler job 7 is no longer in the queue of \"Raw\"");
  spool_.FailNext("SetJob", 5);
  EXPECT_EQ(api_.cancelJob("Raw", 8).message(), "SetJobW(\"Raw\", 8): spooler error 5");
  EXPECT_EQ(api_.cancelJob("Nope", 8).message(), "OpenPrinterW(\"Nope\"): spooler error 1801");
}

// Paused as soon as the spooler gave its id, before any byte of it is in; a spooler that
// will not pause it still takes the document, which then prints as it comes.
TEST_F(SysAPITest, HeldDocumentIsPausedBeforeItsFirstByte) {
  spool_.SetNextJobID(12);
  // Throwing right after the first SetJob, the pause, leaves job 12 paused with no data. This
  // shows the pause comes before any byte is written.
  spool_.CrashAfter("SetJob", 1);
  EXPECT_THROW((void)api_.writeHeld("Raw", "held", testing::Bytes("data")), FakeSpooler::Crash);
  EXPECT_EQ(spool_.Jobs("Raw"),
            (std::vector<rawJob>{{12, "held", kJobStatusSpooling | kJobStatusPaused}}));
  EXPECT_EQ(spool_.Documents().back().Data, "");
  // Clears the crash so the following calls run normally.
  spool_.CrashAfter("", 0);

  auto held = api_.writeHeld("Raw", "held", testing::Bytes("data"));
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_FALSE(held->NotHeld);
  // Once the document is in, the job is only paused and no longer spooling.
  EXPECT_EQ(spool_.Jobs("Raw").back(), (rawJob{13, "held", kJobStatusPaused}));
  EXPECT_FALSE(api_.resumeJob("Raw", 13));
  EXPECT_EQ(spool_.Jobs("Raw").back(), (rawJob{13, "held", 0}));
  spool_.RemoveJob("Raw", 13);
  // A job removed from the queue makes the resume return ErrJobEnded.
  EXPECT_TRUE(api_.resumeJob("Raw", 13).Is(ErrJobEnded()));
  spool_.FailNext("SetJob", 5);
  EXPECT_EQ(api_.resumeJob("Raw", 12).message(), "SetJobW(\"Raw\", 12): spooler error 5");

  // The pause of job 14 fails, yet the document is still written in full and left unpaused. The
  // failure is kept in NotHeld.
  spool_.FailNext("SetJob", 5);
  auto unheld = api_.writeHeld("Raw", "unheld", testing::Bytes("data"));
  ASSERT_TRUE(unheld.ok()) << unheld.error().message();
  EXPECT_EQ(unheld->NotHeld.message(), "SetJobW(\"Raw\", 14, pause): spooler error 5");
  EXPECT_EQ(spool_.Jobs("Raw").back(), (rawJob{14, "unheld", 0}));
  EXPECT_EQ(spool_.Documents().back().Data, "data");
}

TEST_F(SysAPITest, DriverQueries) {
  RawCaps answers;
  // Each paper name sits in a fixed slot of 64 characters, as the driver returns them.
  answers.PaperNames = testing::Slots({u"A4", u"Letter"}, 64);
  answers.PaperNamesN = 2;
  answers.PaperSizes = testing::Pairs({{2100, 2970}, {2159, 2794}});
  answers.PaperSizesN = 2;
  answers.Duplex = 1;
  answers.Copies = 99;
  spool_.SetPrinter({.Name = "Raw", .Port = "LPT1:"}, answers);
  RawCaps raw = api_.rawCaps("Raw", "LPT1:", "devmode bytes");
  EXPECT_EQ(raw.PaperNames, answers.PaperNames);
  EXPECT_EQ(raw.PaperNamesN, 2);
  EXPECT_EQ(raw.PaperSizes, answers.PaperSizes);
  // Queries the driver left unanswered come back as -1, with empty lists.
  EXPECT_EQ(raw.BinNamesN, -1);
  EXPECT_EQ(raw.BinNames, "");
  EXPECT_EQ(raw.Duplex, 1);
  EXPECT_EQ(raw.Copies, 99);
  EXPECT_EQ(raw.Color, -1);
  EXPECT_EQ(raw.DevMode, "devmode bytes");
  // Two calls for each list the driver answered, one for each other query.
  EXPECT_EQ(spool_.Calls("DeviceCapabilities"), 2 + 2 + 4 + 6);

  spool_.ResetCalls();
  // A printer name holding a NUL cannot be passed to the driver. No query is made, and only
  // DevMode is set; every other field keeps its starting value.
  RawCaps unconvertible = api_.rawCaps(std::string("R\0w", 3), "LPT1:", "dm");
  EXPECT_EQ(spool_.Calls("DeviceCapabilities"), 0);
  RawCaps start;
  start.DevMode = "dm";
  EXPECT_EQ(unconvertible, start);
}

}  // namespace
}  // namespace larkspire::printer::winspool
