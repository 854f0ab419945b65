/*
 * Drives the Windows spooler backend against FakeSpooler through sysAPI, with a FakePDF runner, a
 * FakeClock and an in-memory log. The tests cover listing printers with a per-printer capability
 * cache, watching for changes by polling or by spooler notifications, raw and PDF printing, and
 * job status. Job status remembers the queue each job was found in and searches every queue when
 * it knows none. Failures are injected with FailNext and spooler work is counted with Calls, so
 * the tests pin how many queries each path makes. After every test, TearDown checks that no
 * printer handle is left open.
 */
#include "printer/winspool/backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "printer/winspool/sys_api.h"
#include "test_support/fake_notifier.h"
#include "test_support/temp_dir.h"
#include "winspool/fake_spooler.h"

namespace larkspire::printer::winspool {
namespace {

using larkspire::testing::FakeNotifier;
using testing::FakeSpooler;
using namespace std::chrono_literals;

// Driver answers used for Office: one paper named A4 with its size pair, and 99 copies. Each N
// field gives how many entries its array holds.
RawCaps a4Driver() {
  RawCaps caps;
  caps.PaperNames = testing::Slots({u"A4"}, 64);
  caps.PaperNamesN = 1;
  caps.PaperSizes = testing::Pairs({{2100, 2970}});
  caps.PaperSizesN = 1;
  caps.Copies = 99;
  return caps;
}

// The PDF program as the backend sees it: each run records what it was given, then does
// what the test set (spools a document, fails).
class FakePDF : public PDFRunner {
 public:
  struct Run {
    std::string printer, settings, path;
  };

  Error Print(const Context&, const std::string& printer, const std::string& settings,
              const std::string& path) override {
    runs.push_back({printer, settings, path});
    // then is unset by default, so a run succeeds without spooling anything; tests that need a job
    // set it to add one.
    return then ? then() : Error{};
  }

  std::vector<Run> runs;
  std::function<Error()> then;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three printers. Office has driver capabilities and a comment, Raw has neither and is the
    // default, and Label has status 0x10, which the tests expect to list as offline with detail
    // "paper out".
    spool_.SetPrinter(
        {.Name = "Office", .Port = "IP_1", .Driver = "HP Universal", .Comment = "2nd floor"},
        a4Driver());
    spool_.SetPrinter({.Name = "Raw", .Port = "IP_2", .Driver = "Generic / Text Only"});
    spool_.SetPrinter({.Name = "Label", .Port = "USB001", .Driver = "ZDesigner", .Status = 0x10});
    spool_.SetDefault("Raw");
  }
  void TearDown() override {
    // Runs after every test: the backend must leave no handle open and make no close that the fake
    // counts as bad.
    EXPECT_EQ(spool_.OpenHandles(), 0);
    EXPECT_EQ(spool_.BadCloses(), 0);
  }

  std::vector<std::string> logLines() const { return sink_->Lines(); }

  // A document file holding `bytes`, as the job runner hands documents over.
  std::string document(std::string_view bytes) {
    // Each call gets a fresh HexToken name, so each document is written to its own file.
    const auto path = docs_.path() / HexToken(4);
    EXPECT_FALSE(WriteFileAtomic(path, bytes));
    return PathString(path);
  }

  TempDir docs_;
  FakeSpooler spool_;
  std::shared_ptr<FakePDF> pdf_ = std::make_shared<FakePDF>();
  FakeClock clock_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Polls every 10 s on the fake clock. Tests that need other options build their own Backend over
  // the same spooler.
  Backend backend_{{.API = std::make_shared<sysAPI>(spool_),
                    .PDF = pdf_,
                    .Log = std::make_shared<log::Logger>(sink_, log::Level::kDebug),
                    .PollEvery = 10s,
                    .Time = &clock_}};
  Context ctx_ = Context::Background();
};

TEST_F(BackendTest, ListsPrintersWithDefaultDescriptionStateAndCapabilities) {
  auto printers = backend_.List(ctx_);
  ASSERT_TRUE(printers.ok()) << printers.error().message();
  ASSERT_EQ(printers->size(), 3u);
  const Printer& office = (*printers)[0];
  EXPECT_EQ(office.OSName, "Office");
  EXPECT_EQ(office.Description, "2nd floor");
  EXPECT_FALSE(office.IsDefault);
  EXPECT_EQ(office.State, "online");
  EXPECT_EQ(office.Capabilities.Papers.at("A4"), (std::array<std::optional<int>, 2>{2100, 2970}));
  EXPECT_EQ(office.Capabilities.Copies, 99);
  // Description is the printer comment when there is one. Raw has none and shows its driver name
  // instead.
  EXPECT_EQ((*printers)[1].Description, "Generic / Text Only");
  EXPECT_TRUE((*printers)[1].IsDefault);
  // A driver that answers nothing gives the empty record.
  EXPECT_TRUE((*printers)[1].Capabilities.Papers.empty());
  EXPECT_EQ((*printers)[1].Capabilities.Nup, std::vector<int>{1});
  EXPECT_EQ((*printers)[2].State, "offline");
  EXPECT_EQ((*printers)[2].StateDetail, "paper out");

  // With no default printer set, none is marked as default.
  spool_.SetDefault("");
  printers = backend_.List(ctx_);
  ASSERT_TRUE(printers.ok());
  for (const Printer& p : *printers) EXPECT_FALSE(p.IsDefault) << p.OSName;
  spool_.SetDefault("Raw");
  // A failing default-printer query does not fail the listing. A failing enumeration does, with
  // the W call's name and the spooler code.
  spool_.FailNext("GetDefaultPrinter", 1722);
  ASSERT_TRUE(backend_.List(ctx_).ok());

  spool_.FailNext("EnumPrinters", 1722);
  EXPECT_EQ(backend_.List(ctx_).error().message(), "EnumPrintersW: spooler error 1722");
}

TEST_F(BackendTest, CapabilityCacheAgesOnTheClockAndFollowsTheDevMode) {
  ASSERT_TRUE(backend_.List(ctx_).ok());
  // Twelve queries per printer; the two lists Office's driver answers take a second call.
  EXPECT_EQ(spool_.Calls("DeviceCapabilities"), 14 + 12 + 12);

  auto reads = [&] {
    const int n = spool_.Calls("DeviceCapabilities");
    spool_.ResetCalls();
    return n;
  };
  reads();
  clock_.Advance(5min);
  ASSERT_TRUE(backend_.List(ctx_).ok());
  EXPECT_EQ(reads(), 0) << "a cached listing reads no driver";

  spool_.SetDevMode("Raw", "changed default paper");
  ASSERT_TRUE(backend_.List(ctx_).ok());
  EXPECT_EQ(reads(), 12) << "only the printer whose DEVMODE changed is read again";

  clock_.Advance(6min);  // Office and Label are 11 minutes old now, Raw 6
  ASSERT_TRUE(backend_.List(ctx_).ok());
  // The 14 Office reads and Label's 12 are redone, while Raw, refreshed 6 minutes earlier, is
  // served from the cache. So entries expire at some age between 6 and 11 minutes.
  EXPECT_EQ(reads(), 14 + 12);

  // The contract's Capabilities always reads the driver.
  auto caps = backend_.Capabilities(ctx_, "Office");
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->Copies, 99);
  // The uncached read counts Office's 14 queries. Names match case-sensitively, so "office" is not
  // found.
  EXPECT_EQ(reads(), 14);
  EXPECT_EQ(backend_.Capabilities(ctx_, "office").error().message(),
            "printer \"office\" not found");
}

TEST_F(BackendTest, CacheEntriesArePerPrinterAndDroppedWithThePrinter) {
  spool_.SetPrinter({.Name = "Office 2", .Port = "IP_1", .Driver = "HP Universal"}, RawCaps{});
  auto printers = backend_.List(ctx_);
  ASSERT_TRUE(printers.ok());
  // Office 2's driver answers nothing, so its Copies falls back to 1 while Office keeps 99.
  EXPECT_EQ((*printers)[0].Capabilities.Copies, 99);
  EXPECT_EQ((*printers)[3].Capabilities.Copies, 1) << "same port and driver, its own entry";

  // Removing Label and listing once drops its entry. Otherwise the re-added Label would still be
  // within the cache age and would read no driver.
  spool_.RemovePrinter("Label");
  ASSERT_TRUE(backend_.List(ctx_).ok());
  spool_.SetPrinter({.Name = "Label", .Port = "USB001", .Driver = "ZDesigner"});
  spool_.ResetCalls();
  ASSERT_TRUE(backend_.List(ctx_).ok());
  EXPECT_EQ(spool_.Calls("DeviceCapabilities"), 12) << "a printer that came back is read afresh";
}

TEST_F(BackendTest, StateOfOnePrinter) {
  // Label's status gives the same pair the listing showed, and an unknown name is not found.
  EXPECT_EQ(backend_.State(ctx_, "Label").value(),
            std::make_pair(std::string("offline"), std::string("paper out")));
  EXPECT_EQ(backend_.State(ctx_, "Nope").error().message(), "printer \"Nope\" not found");
}

TEST_F(BackendTest, WatchReportsWhatChangedBetweenPolls) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto stream = backend_.Watch(ctx);
  // next() releases one poll by advancing the fake clock to the watch's next wake, then blocks for
  // that poll's report.
  auto next = [&] {
    EXPECT_TRUE(clock_.AdvanceToNextWake());
    return stream->Pop(ctx);
  };
  // The first poll, one interval after the start, reports every printer.
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Printers.size(), 3u);
  EXPECT_TRUE(first->Removed.empty());

  // After the first report only printers that changed are sent: here Office alone, now out of
  // paper.
  spool_.SetStatus("Office", 0x10);
  auto state = next();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Printers.size(), 1u);
  EXPECT_EQ(state->Printers[0].OSName, "Office");
  EXPECT_EQ(state->Printers[0].StateDetail, "paper out");
  EXPECT_TRUE(state->Removed.empty());

  // The spooler goes away (restarted: RPC_S_SERVER_UNAVAILABLE) for two polls: nothing is
  // reported meanwhile, the outage is logged once, and once it is back every printer is
  // reported afresh, whatever the service saw last.
  spool_.FailNext("EnumPrinters", 1722, 2);
  // Waiting for the sleeper after each advance makes sure the failed poll has finished and the
  // watch is asleep again before the queue is inspected.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.AdvanceToNextWake());
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  EXPECT_EQ(stream->Size(), 0u);
  int outages = 0;
  for (const auto& line : logLines()) {
    outages += line.find("printers could not be listed") != std::string::npos;
  }
  EXPECT_EQ(outages, 1);
  auto back = next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Printers.size(), 3u);
  EXPECT_TRUE(back->Removed.empty());

  // A rename is reported as the new name among Printers and the old name in Removed, alongside
  // Raw, which was deleted outright.
  spool_.RenamePrinter("Label", "Label (copy 1)");
  spool_.RemovePrinter("Raw");
  auto renamed = next();
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->Printers.size(), 1u);
  EXPECT_EQ(renamed->Printers[0].OSName, "Label (copy 1)");
  EXPECT_EQ(renamed->Removed, (std::vector<std::string>{"Label", "Raw"}));

  cancel();
  EXPECT_FALSE(stream->Pop(Context::Background())) << "the stream closes with its context";
}

TEST_F(BackendTest, WatchListsWhenTheSpoolerTellsOfAChange) {
  auto notifier = std::make_shared<FakeNotifier>(clock_);
  Backend backend({.API = std::make_shared<sysAPI>(spool_),
                   .Notifications = FakeNotifier::Factory(notifier),
                   .Time = &clock_});
  auto [ctx, cancel] = WithCancel(ctx_);
  auto stream = backend.Watch(ctx);
  // With notifications the watch lists at once on start, so the first report needs no clock
  // advance.
  auto first = stream->Pop(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Printers.size(), 3u);

  // The paper runs out; the spooler says so and the change is reported at once, with no
  // time passing on the watch's clock.
  ASSERT_TRUE(notifier->WaitForWaiter());
  const SteadyTime before = clock_.Monotonic();
  spool_.SetStatus("Office", 0x10);
  notifier->Notify();
  auto told = stream->Pop(ctx);
  ASSERT_TRUE(told);
  ASSERT_EQ(told->Printers.size(), 1u);
  EXPECT_EQ(told->Printers[0].StateDetail, "paper out");
  EXPECT_EQ(clock_.Monotonic(), before);
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 4) << "one listing per notification, sizes then data";
  cancel();
  EXPECT_FALSE(stream->Pop(Context::Background()));
}

TEST_F(BackendTest, WatchEndsWithTheBackend) {
  std::optional<Backend> backend(
      std::in_place, Backend::Options{.API = std::make_shared<sysAPI>(spool_), .Time = &clock_});
  auto stream = backend->Watch(ctx_);
  // The watch is asleep before the backend is destroyed, so this exercises teardown of a running
  // watch, which must close the stream.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  backend.reset();
  EXPECT_FALSE(stream->Pop(Context::Background()));
}

TEST_F(BackendTest, PrintRawChecksThePrinterAndRemembersTheJob) {
  // An empty payload is refused before the printer is looked up, so the unknown "Nope" is not
  // reported. A document file that does not exist gives NotFound, and neither case enumerates
  // printers.
  EXPECT_EQ(backend_.PrintRaw(ctx_, {.Printer = "Nope"}, document("")).error().message(),
            "raw payload is empty");
  auto gone = backend_.PrintRaw(ctx_, {.Printer = "Raw"}, PathString(docs_.path() / "gone"));
  EXPECT_TRUE(gone.error().Is(errors::NotFound())) << gone.error().message();
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 0);

  // Printer names match exactly, so "raw" is not "Raw". An enumeration failure is wrapped in the
  // same message, and in neither case does anything reach the spooler.
  auto missing = backend_.PrintRaw(ctx_, {.Printer = "raw"}, document("data"));
  EXPECT_EQ(missing.error().message(),
            "\"raw\" is not a printer on this computer: printer \"raw\" not found");
  spool_.FailNext("EnumPrinters", 1722);
  EXPECT_EQ(backend_.PrintRaw(ctx_, {.Printer = "Other"}, document("data")).error().message(),
            "\"Other\" is not a printer on this computer: EnumPrintersW: spooler error 1722");
  EXPECT_TRUE(spool_.Documents().empty());

  spool_.SetNextJobID(77);
  // The job id is whatever the spooler assigned. An unnamed job is spooled as "Larkspire raw job",
  // with the document's bytes unchanged.
  auto job = backend_.PrintRaw(ctx_, {.Printer = "Raw"}, document("\x1b@hello\f"));
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, 77);
  auto docs = spool_.Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Name, "Larkspire raw job");
  EXPECT_EQ(docs[0].Data, "\x1b@hello\f");
  EXPECT_TRUE(logLines().empty()) << "no options, no warning";

  // The name is known now: no enumeration before the next print.
  spool_.ResetCalls();
  protocol::JobOptions options;
  options.Copies = 3;
  // Options on a raw job are not applied; they are logged once as a warning with their JSON. The
  // job name becomes the spooled document's name.
  job = backend_.PrintRaw(ctx_, {.Printer = "Raw", .JobName = "job-9", .Options = options},
                          document("x"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 0);
  EXPECT_EQ(spool_.Documents().size(), 2u);
  EXPECT_EQ(spool_.Documents()[1].Name, "job-9");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          "\"msg\":\"print options are not applied to raw jobs on Windows\",\"printer\":\"Raw\","
          "\"options\":\"{\\\"copies\\\":3}\""),
      std::string::npos)
      << lines[0];

  // Its status reads only the queue it went to.
  spool_.ResetCalls();
  EXPECT_EQ(backend_.JobStatus(ctx_, *job).value(), (JobStatus{"pending", ""}));
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 0);
  EXPECT_EQ(spool_.Calls("OpenPrinter"), 1);
}

TEST_F(BackendTest, PrintPDFFindsTheJobTheProgramSpooled) {
  // A newer job of another file stays out.
  spool_.AddJob("Office", {50, "other-7.pdf", 0});
  const std::string path = "C:\\ProgramData\\Larkspire\\tmp\\job-1-ab12.pdf";
  // Each program run spools a job named after the file's base name behind the program's prefix,
  // with id 40 plus the runs so far: 41 for the first run, 42 for the second.
  pdf_->then = [&] {
    spool_.AddJob("Office", {40 + static_cast<uint32_t>(pdf_->runs.size()),
                             "SumatraPDF - job-1-ab12.pdf", kJobStatusSpooling});
    return Error{};
  };
  protocol::JobOptions options;
  options.Copies = 2;
  options.Dpi = "600x600";
  options.Collate = true;
  // Copies 2 becomes the settings string "2x". Dpi and collate are each logged as ignored, and
  // JobName is not passed to the program.
  auto job = backend_.PrintPDF(
      ctx_, {.Printer = "Office", .JobName = "not used", .Options = options}, path);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, 41);
  ASSERT_EQ(pdf_->runs.size(), 1u);
  EXPECT_EQ(pdf_->runs[0].printer, "Office");
  EXPECT_EQ(pdf_->runs[0].settings, "2x");
  EXPECT_EQ(pdf_->runs[0].path, path);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"print option ignored\",\"printer\":\"Office\",\"reason\":"
                          "\"dpi is not supported by the Windows PDF engine and was ignored\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"reason\":\"collate is not"), std::string::npos) << lines[1];

  // The second copy finds its own job; the first is claimed.
  job = backend_.PrintPDF(ctx_, {.Printer = "Office"}, "C:/tmp/job-1-ab12.pdf");
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, 42);
  // With no options the settings string is empty.
  EXPECT_EQ(pdf_->runs[1].settings, "");

  // Its status reads only the queue it went to.
  spool_.ResetCalls();
  // Job 42 is still spooling, which reads as processing.
  EXPECT_EQ(backend_.JobStatus(ctx_, 42).value(), (JobStatus{"processing", ""}));
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 0);
  EXPECT_EQ(spool_.Calls("OpenPrinter"), 1);
}

TEST_F(BackendTest, PrintPDFJobGoneBeforeTheQueueRead) {
  // The only matching job is claimed before the print, so the program's job is treated as already
  // gone. Id 0 is returned with an INFO record, and id 0 reads as completed.
  spool_.AddJob("Office", {5, "job-2-cd34.pdf", kJobStatusPrinting});
  ASSERT_TRUE(backend_.JobStatus(ctx_, 5).ok());  // claimed by an earlier print
  auto job = backend_.PrintPDF(ctx_, {.Printer = "Office"}, "job-2-cd34.pdf");
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, 0);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"INFO\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"msg\":\"PDF job left the spooler before it was seen, reporting it "
                          "as printed\",\"printer\":\"Office\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(backend_.JobStatus(ctx_, *job).value(), (JobStatus{"completed", ""}));
}

TEST_F(BackendTest, PrintPDFFailures) {
  // An unknown printer is refused before the program runs.
  EXPECT_EQ(backend_.PrintPDF(ctx_, {.Printer = "Gone"}, "x.pdf").error().message(),
            "\"Gone\" is not a printer on this computer: printer \"Gone\" not found");
  EXPECT_TRUE(pdf_->runs.empty());

  // The program's error as it stands; no queue is read.
  pdf_->then = [] { return Error::New("SumatraPDF failed: exit status 1: "); };
  spool_.ResetCalls();
  EXPECT_EQ(backend_.PrintPDF(ctx_, {.Printer = "Office"}, "x.pdf").error().message(),
            "SumatraPDF failed: exit status 1: ");
  EXPECT_EQ(spool_.Calls("EnumJobs"), 0);

  // A backend built without a PDF runner refuses PDF jobs with this message.
  Backend without{{.API = std::make_shared<sysAPI>(spool_), .Time = &clock_}};
  EXPECT_EQ(without.PrintPDF(ctx_, {.Printer = "Office"}, "x.pdf").error().message(),
            "SumatraPDF.exe location unknown");
}

TEST_F(BackendTest, PrintPDFReadsTheQueueThreeTimes) {
  pdf_->then = [&] {
    spool_.AddJob("Office", {9, "job-3.pdf", 0});
    return Error{};
  };
  // Two failed reads, 250 ms apart on the clock, then the job.
  spool_.FailNext("EnumJobs", 1722, 2);
  auto print = [&](const Context& ctx) {
    return std::async(std::launch::async, [&, ctx] {
      return backend_.PrintPDF(ctx, {.Printer = "Office"}, "job-3.pdf");
    });
  };
  auto run = print(ctx_);
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock_.AdvanceToNextWake());
  }
  auto job = run.get();
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(*job, 9);
  // Exactly two pauses passed on the fake clock, which started at SteadyTime{}.
  EXPECT_EQ(clock_.Monotonic() - SteadyTime{}, 2 * kQueueReadPause);

  // With three failures every read fails, and the error says the job may have printed, carrying
  // the read error.
  spool_.FailNext("EnumJobs", 1722, 3);
  run = print(ctx_);
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock_.AdvanceToNextWake());
  }
  EXPECT_EQ(run.get().error().message(),
            "SumatraPDF sent the job but the print queue could not be read, so it may have "
            "printed: EnumJobsW(\"Office\"): spooler error 1722");

  // The job's context ends during a pause: the read's error and the context's.
  spool_.FailNext("EnumJobs", 1722, 3);
  auto [ctx, stop] = WithCancel(ctx_);
  run = print(ctx);
  // Waiting for the sleeper puts the cancel inside a pause. Both errors are kept, joined by a
  // newline.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop();
  EXPECT_EQ(run.get().error().message(),
            "SumatraPDF sent the job but the print queue could not be read, so it may have "
            "printed: EnumJobsW(\"Office\"): spooler error 1722\ncontext canceled");
}

TEST_F(BackendTest, JobStatusSearchesEveryQueueAfterARestart) {
  // Ids 0 and below read as completed without any spooler call.
  for (int64_t id : {0, -5})
    EXPECT_EQ(backend_.JobStatus(ctx_, id).value(), (JobStatus{"completed", ""}));
  EXPECT_EQ(spool_.Calls("EnumPrinters") + spool_.Calls("EnumJobs"), 0);

  // Label is the third queue, so the search passes through Office and Raw first.
  spool_.AddJob("Label", {12, "job-3", kJobStatusPrinting});
  auto st = backend_.JobStatus(ctx_, 12);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*st, (JobStatus{"processing", ""}));
  // Each queue asked for the job and, where it is not, listed; in enumeration order up to
  // the one that holds it.
  EXPECT_EQ(spool_.Opens(), 5);
  EXPECT_EQ(spool_.Calls("GetJob"), 1 + 1 + 2) << "size and data at the one that holds it";

  spool_.ResetCalls();
  spool_.SetJobStatus("Label", 12, kJobStatusPrinting | kJobStatusPaperOut);
  EXPECT_EQ(backend_.JobStatus(ctx_, 12).value(), (JobStatus{"processing", "paper out"}));
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 0);
  EXPECT_EQ(spool_.Calls("OpenPrinter"), 1);
  EXPECT_EQ(spool_.Calls("EnumJobs"), 0) << "found by its id";

  // The remembered queue cannot be read: an error, and the same queue next time.
  spool_.FailNext("GetJob", 5);
  spool_.FailNext("EnumJobs", 5);
  EXPECT_EQ(backend_.JobStatus(ctx_, 12).error().message(),
            "spooler job 12: EnumJobsW(\"Label\"): spooler error 5");
  spool_.ResetCalls();
  // The remembered queue was kept after the error, so this read again opens only Label.
  spool_.SetJobStatus("Label", 12, kJobStatusDeleting | kJobStatusDeleted);
  EXPECT_EQ(backend_.JobStatus(ctx_, 12).value(),
            (JobStatus{"aborted", "deleted from the Windows print queue"}));
  EXPECT_EQ(spool_.Calls("OpenPrinter"), 1);

  // Finished: forgotten, so the next query searches everything again.
  spool_.ResetCalls();
  // The aborted result ended the job, so the backend forgot its queue. This query enumerates again
  // and finds the job still listed.
  EXPECT_EQ(backend_.JobStatus(ctx_, 12).value().State, "aborted")
      << "still listed: found again by searching";
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 2) << "one enumeration: size and data";
}

TEST_F(BackendTest, JobThatVanishedHasCompleted) {
  spool_.AddJob("Office", {5, "job-1", kJobStatusPrinting});
  ASSERT_EQ(backend_.JobStatus(ctx_, 5).value().State, "processing");
  // A job that vanishes from its remembered queue reads as completed, after which that queue is
  // forgotten.
  spool_.RemoveJob("Office", 5);
  EXPECT_EQ(backend_.JobStatus(ctx_, 5).value(), (JobStatus{"completed", ""}));
  spool_.ResetCalls();
  EXPECT_EQ(backend_.JobStatus(ctx_, 5).value(), (JobStatus{"completed", ""}));
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 2) << "forgotten: every queue searched";
}

// A queue's list holds only its first jobs: a new job behind them is found by its id, and
// when the spooler cannot answer for one job, the list still decides.
TEST_F(BackendTest, JobStatusOnADeepQueue) {
  // The queue holds more jobs than a listing returns, with the wanted job last and beyond the
  // list; the lookup by id still finds it.
  for (uint32_t id = 1; id <= kMaxQueueJobs + 88; ++id) spool_.AddJob("Office", {id, "other", 0});
  const uint32_t last = kMaxQueueJobs + 88;
  spool_.SetJobStatus("Office", last, kJobStatusSpooling);
  EXPECT_EQ(backend_.JobStatus(ctx_, last).value(), (JobStatus{"processing", ""}));

  spool_.FailNext("GetJob", 127, 2);  // ERROR_PROC_NOT_FOUND: no GetJobW
  // With GetJob failing, job 7 is decided from the listing, which asked for kMaxQueueJobs entries.
  EXPECT_EQ(backend_.JobStatus(ctx_, 7).value(), (JobStatus{"pending", ""}));
  EXPECT_EQ(spool_.LastJobsAsked(), kMaxQueueJobs);
}

// An id the spooler cannot have given (ids are 32-bit) is not reported as printed.
TEST_F(BackendTest, JobIDBeyondTheSpoolersRange) {
  // Ids above UINT32_MAX fail before any spooler call; UINT32_MAX itself is a valid id.
  for (int64_t id : {int64_t{UINT32_MAX} + 1, int64_t{1} << 40}) {
    auto st = backend_.JobStatus(ctx_, id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().message(),
              Str("spooler job ", id, " cannot be looked for: spooler job ids are 32-bit"));
  }
  EXPECT_EQ(spool_.Calls("OpenPrinter") + spool_.Calls("EnumPrinters"), 0);
  spool_.AddJob("Raw", {UINT32_MAX, "x", 0});
  EXPECT_EQ(backend_.JobStatus(ctx_, int64_t{UINT32_MAX}).value(), (JobStatus{"pending", ""}));
}

TEST_F(BackendTest, JobStatusWhenQueuesCannotBeRead) {
  // Office and Raw cannot be read and Label lacks job 9, so the job cannot be taken as ended. The
  // error joins each failed queue's error, one per line.
  spool_.FailNext("EnumJobs", 5, 2);
  auto st = backend_.JobStatus(ctx_, 9);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "spooler job 9: EnumJobsW(\"Office\"): spooler error 5\nEnumJobsW(\"Raw\"): spooler error 5");
  spool_.FailNext("EnumPrinters", 1722);
  // When the printers themselves cannot be listed, that error is returned alone.
  EXPECT_EQ(backend_.JobStatus(ctx_, 9).error().message(), "EnumPrintersW: spooler error 1722");
  // A queue that could not be read and a job that is elsewhere: found.
  spool_.AddJob("Label", {9, "job-2", 0});
  // One unreadable queue does not matter once another queue holds the job.
  spool_.FailNext("EnumJobs", 5);
  EXPECT_EQ(backend_.JobStatus(ctx_, 9).value(), (JobStatus{"pending", ""}));
}

TEST_F(BackendTest, FindAndCancelTheAgentsJobsAfterARestart) {
  spool_.AddJob("Raw", {3, "larkspire job-1", 0});
  spool_.AddJob("Raw", {4, "other", 0});
  spool_.AddJob("Raw", {2, "larkspire job-1", kJobStatusSpooling});
  spool_.AddJob("Raw", {6, "larkspire job-1", kJobStatusPrinted});
  // FindJobs matches the document name exactly and returns the matches ordered by id, though they
  // were added as 3, 2, 6; "other" is skipped.
  auto found = backend_.FindJobs(ctx_, "Raw", "larkspire job-1");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<SpoolJob>{{2, false}, {3, true}, {6, true}}));
  EXPECT_EQ(backend_.FindJobs(ctx_, "Office", "larkspire job-1").value(), std::vector<SpoolJob>{});
  // An unknown queue fails at OpenPrinterW with the spooler's code.
  EXPECT_EQ(backend_.FindJobs(ctx_, "Nope", "x").error().message(),
            "OpenPrinterW(\"Nope\"): spooler error 1801");

  // CancelJob deletes the job from its queue; cancelling the same job again reports ErrJobEnded.
  EXPECT_FALSE(backend_.CancelJob(ctx_, "Raw", 2));
  EXPECT_EQ(spool_.Deleted(), (std::vector<std::pair<std::string, uint32_t>>{{"Raw", 2}}));
  EXPECT_TRUE(backend_.CancelJob(ctx_, "Raw", 2).Is(ErrJobEnded()))
      << "a job already gone has ended";
  spool_.FailNext("SetJob", 5);
  EXPECT_EQ(backend_.CancelJob(ctx_, "Raw", 3).message(), "SetJobW(\"Raw\", 3): spooler error 5");
  // Found jobs are followed in their own queue.
  spool_.ResetCalls();
  // A job that FindJobs saw is looked up in that queue without enumerating printers.
  EXPECT_EQ(backend_.JobStatus(ctx_, 3).value(), (JobStatus{"pending", ""}));
  EXPECT_EQ(spool_.Calls("EnumPrinters"), 0);
}

// A held raw job is paused until released; a printer whose spooler will not pause one is
// named in the log once, and its jobs need no release.
TEST_F(BackendTest, HeldRawJobsAndPrintersThatCannotHoldThem) {
  spool_.SetNextJobID(20);
  const PrintRequest held{.Printer = "Raw", .JobName = "larkspire:h", .Hold = true};
  // The third SpoolJob field flips from true to false on release, and the held job's status reads
  // pending with detail paused.
  ASSERT_EQ(backend_.PrintRaw(ctx_, held, document("a")).value(), 20);
  EXPECT_EQ(backend_.FindJobs(ctx_, "Raw", "larkspire:h").value(),
            (std::vector<SpoolJob>{{20, true, true}}));
  EXPECT_EQ(backend_.JobStatus(ctx_, 20).value(), (JobStatus{"pending", "paused"}));
  ASSERT_FALSE(backend_.ReleaseJob(ctx_, "Raw", 20));
  EXPECT_EQ(backend_.FindJobs(ctx_, "Raw", "larkspire:h").value(),
            (std::vector<SpoolJob>{{20, true, false}}));
  spool_.RemoveJob("Raw", 20);
  // Releasing an ended job, or an id above the 32-bit range, returns no error, while a failing
  // SetJob is reported.
  EXPECT_FALSE(backend_.ReleaseJob(ctx_, "Raw", 20)) << "a job that ended has nothing to release";
  EXPECT_FALSE(backend_.ReleaseJob(ctx_, "Raw", int64_t{UINT32_MAX} + 1));
  spool_.FailNext("SetJob", 5);
  EXPECT_EQ(backend_.ReleaseJob(ctx_, "Raw", 21).message(),
            "SetJobW(\"Raw\", 21): spooler error 5");

  for (int i = 0; i < 2; i++) {
    // Pausing fails at print time, yet the job still prints. It is not paused, so release makes no
    // SetJob call, and the printer is named in the warning only on the first failure.
    spool_.FailNext("SetJob", 50);
    auto job = backend_.PrintRaw(ctx_, held, document("b"));
    ASSERT_TRUE(job.ok()) << job.error().message();
    spool_.ResetCalls();
    EXPECT_FALSE(backend_.ReleaseJob(ctx_, "Raw", *job));
    EXPECT_EQ(spool_.Calls("SetJob"), 0) << "a job never paused is not resumed";
  }
  int warned = 0;
  for (const std::string& line : logLines()) {
    if (line.find("printer does not hold jobs") != std::string::npos) warned++;
  }
  EXPECT_EQ(warned, 1);
}

// SumatraPDF names its job after the file, with or without the folder; only a name that
// begins with the prefix counts, not one that holds it further in.
TEST_F(BackendTest, FindProgramJobsByTheFileNamePrefix) {
  spool_.AddJob("Office", {5, "C:\\ProgramData\\Larkspire\\tmp\\job-7-123", 0});
  spool_.AddJob("Office", {6, "job-7-456", kJobStatusSpooling});
  spool_.AddJob("Office", {7, "C:/tmp/job-7-789.pdf", 0});
  spool_.AddJob("Office", {8, "C:\\tmp\\job-77-1", 0});
  spool_.AddJob("Office", {9, "C:\\tmp\\old-job-7-1", 0});
  spool_.AddJob("Office", {10, "larkspire:7", 0});
  // Matches by the base name after either kind of separator. Jobs 5, 6 and 7 start with job-7-,
  // while 8 has another digit after job-7, 9 holds the prefix only further in, and 10 is
  // unrelated.
  auto found = backend_.FindProgramJobs(ctx_, "Office", "job-7-");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<SpoolJob>{{5, true}, {6, false}, {7, true}}));
  EXPECT_EQ(backend_.PDFProgram(), "SumatraPDF");
}

}  // namespace
}  // namespace larkspire::printer::winspool
