// The hand-over of a job to the Windows spooler across a crash: the real runner, ledger and
// Windows backend over the scripted spooler, the process killed after each step of the
// hand-over, and a second run started on what the first left behind. Whatever the step,
// the job prints once: either the restart finishes it, or nothing of it printed and the
// customer is told to submit it again (and that new job prints).
//
// These headers come before <httplib.h>, whose <windows.h> renames GetJob, AddJob and
// SetPrinter.
#include "jobs/runner.h"
#include "store/store.h"
#include "winspool/fake_spooler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "printer/winspool/backend.h"
#include "printer/winspool/sys_api.h"
#include "test_support/document_server.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#ifdef GetJob
#undef GetJob
#endif
#ifdef AddJob
#undef AddJob
#endif
#ifdef SetPrinter
#undef SetPrinter
#endif

namespace larkspire::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printer::winspool::testing::FakeSpooler;

constexpr char kSubmitAgain[] = "agent restarted before printing; submit the job again";
constexpr char kMayHavePrinted[] =
    "agent restarted after handing the job to SumatraPDF but the print queue does not show all "
    "of it, so it may have printed";

class Frames : public Sender {
 public:
  Error SendAck(const protocol::JobAck&) override { return {}; }
  Error SendState(const protocol::JobState& s) override {
    std::lock_guard lock(mu_);
    sent_.push_back(Str(s.JobID, " ", s.State, " ", s.Message));
    return {};
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// SumatraPDF as the backend runs it: it spools the file under the file's own name, or
// the agent dies while it runs.
class Sumatra : public printer::winspool::PDFRunner {
 public:
  explicit Sumatra(FakeSpooler& spool) : spool_(spool) {}
  Error Print(const Context&, const std::string& printer, const std::string&,
              const std::string& path) override {
    if (crash_before) throw FakeSpooler::Crash{};
    // The spooler numbers the program's jobs as it does every other.
    spool_.AddJob(printer, {next_id++, "C:\\ProgramData\\Larkspire\\tmp\\" +
                                           PathString(fs::path(path).filename())});
    if (crash_after) throw FakeSpooler::Crash{};
    return {};
  }
  bool crash_before = false, crash_after = false;
  uint32_t next_id = 500;

 private:
  FakeSpooler& spool_;
};

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    spool_.SetPrinter({.Name = "Office", .Port = "IP_1", .Driver = "Generic / Text Only"});
    // A document takes several writes, so that a crash can fall between them.
    spool_.LimitWrites(4);
    Open();
  }
  void TearDown() override {
    srv_.Release();
    runner_.reset();
  }

  // A fresh process: the ledger opened again, a backend and a runner that know nothing.
  void Open() {
    runner_.reset();
    store_.reset();
    auto opened = store::Store::Open(dir_.path() / "agent.db", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    backend_ = std::make_unique<printer::winspool::Backend>(printer::winspool::Backend::Options{
        .API = std::make_shared<printer::winspool::sysAPI>(spool_),
        .PDF = sumatra_,
        .Time = &clock_});
    auto client = netx::Client::New({});
    ASSERT_TRUE(client);
    runner_ = std::make_unique<Runner>(RunnerOptions{.store = store_.get(),
                                                     .backend = backend_.get(),
                                                     .sender = &frames_,
                                                     .http = *client,
                                                     .tmp_dir = tmp_,
                                                     .clock = &clock_});
  }

  protocol::JobDispatch Job(const std::string& id, int qty, const std::string& type = "raw") {
    const std::string body = "document of " + id + "\f";
    srv_.Put(id, body);
    protocol::JobDispatch d;
    d.JobID = id;
    d.PrinterOSName = "Office";
    d.ContentType = type;
    d.URL = srv_.url("/doc/" + id);
    d.Sha256 = testing::Sha256Hex(body);
    d.Qty = qty;
    return d;
  }

  // Until `done`: the printer prints what it may while `may_print`, and the clock moves
  // from wake-up to wake-up while `may_advance` (a download's time limit runs on the
  // clock too).
  void Drive(const std::atomic<bool>& done, const std::function<bool()>& may_advance,
             const std::function<bool()>& may_print) {
    EXPECT_TRUE(testing::Eventually(
        [&] {
          if (done) return true;
          if (may_print()) spool_.RunPrinter("Office");
          if (may_advance()) clock_.AdvanceToNextWake(10ms);
          return false;
        },
        60s));
  }

  // Runs the dispatch until it ends or the process "dies"; true if it died.
  bool DispatchUntilCrash(const protocol::JobDispatch& d) {
    std::atomic<bool> done{false}, crashed{false};
    std::thread t([&] {
      try {
        runner_->Dispatch(Context::Background(), d);
      } catch (const FakeSpooler::Crash&) {
        crashed = true;
      }
      done = true;
    });
    // Only the watch waits on the clock once the job is printing; before, what the
    // printer does is each case's choice.
    auto printing = [&] { return Row(d.JobID).State == "printing"; };
    Drive(done, printing, printing);
    t.join();
    return crashed;
  }

  // `may_print`: whether the printer may print yet, as recovery goes on.
  void ResumeToEnd(const std::function<bool()>& may_print = [] { return true; }) {
    runner_->Resume(Context::Background());
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      runner_->Wait();
      done = true;
    });
    Drive(
        done, [] { return true; }, may_print);
    waiter.join();
  }

  store::JobEntry Row(const std::string& id) {
    return store_->GetJob(id).value_or(store::JobEntry{});
  }

  int Prints(const std::string& id) {
    int n = 0;
    for (const std::string& doc : spool_.Printed()) {
      if (doc == SpoolJobName(id) || doc.find("\\" + TempFilePrefix(id)) != std::string::npos) n++;
    }
    return n;
  }

  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  FakeClock clock_;
  FakeSpooler spool_;
  std::shared_ptr<Sumatra> sumatra_ = std::make_shared<Sumatra>(spool_);
  testing::DocumentServer srv_;
  Frames frames_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<printer::winspool::Backend> backend_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(HandoverTest, ACrashAfterAnyStepPrintsTheJobOnce) {
  // The spooler calls of one raw copy, in order: OpenPrinter, StartDocPrinter, SetJob
  // (pause), StartPagePrinter, WritePrinter (4 bytes at a time), EndPagePrinter,
  // EndDocPrinter, ClosePrinter; then the ledger says "printing", then SetJob (resume).
  const struct {
    std::string step;
    int qty;
    std::function<void(FakeSpooler&)> crash;
    bool printer_ran;  // the printer printed what it could while the agent was down
    std::string state;
    std::string message;
  } cases[] = {
      {"created held", 1, [](FakeSpooler& s) { s.CrashAfter("SetJob", 1); }, true, "error",
       kSubmitAgain},
      {"half written", 1, [](FakeSpooler& s) { s.CrashAfter("WritePrinter", 2); }, true, "error",
       kSubmitAgain},
      {"written", 1, [](FakeSpooler& s) { s.CrashAfter("EndPagePrinter", 1); }, true, "error",
       kSubmitAgain},
      {"closed", 1, [](FakeSpooler& s) { s.CrashAfter("EndDocPrinter", 1); }, true, "done", ""},
      {"first of two copies closed", 2, [](FakeSpooler& s) { s.CrashAfter("EndDocPrinter", 1); },
       true, "error", kSubmitAgain},
      {"both copies closed", 2, [](FakeSpooler& s) { s.CrashAfter("EndDocPrinter", 2); }, true,
       "done", ""},
      {"ledger written", 1, [](FakeSpooler& s) { s.CrashBefore("SetJob", 2); }, true, "done", ""},
      {"one of two copies released", 2, [](FakeSpooler& s) { s.CrashAfter("SetJob", 3); }, true,
       "done", ""},
      {"released", 1, [](FakeSpooler& s) { s.CrashAfter("SetJob", 2); }, false, "done", ""},
      {"completed and gone", 1, [](FakeSpooler& s) { s.CrashAfter("SetJob", 2); }, true, "done",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string id = Str("job", ++n);
    spool_.ResetCalls();
    c.crash(spool_);
    if (!DispatchUntilCrash(Job(id, c.qty))) {
      ADD_FAILURE() << "the agent did not die";
      continue;
    }
    spool_.CrashAfter("", 0);
    spool_.CrashBefore("", 0);
    // Held jobs stay in the queue; the rest print, and Windows forgets them.
    if (c.printer_ran) spool_.RunPrinter("Office");

    Open();
    ResumeToEnd();
    EXPECT_EQ(Row(id).State, c.state);
    EXPECT_EQ(Row(id).Message, c.message);
    if (c.message == kSubmitAgain) {
      EXPECT_EQ(Prints(id), 0);
      // Nothing of it is left that could still print.
      for (const auto& job : spool_.Jobs("Office")) EXPECT_NE(job.Document, SpoolJobName(id));
      const std::string again = id + "-again";
      EXPECT_FALSE(DispatchUntilCrash(Job(again, c.qty)));
      EXPECT_EQ(Row(again).State, "done");
      EXPECT_EQ(Prints(again), c.qty);
    } else {
      EXPECT_EQ(Prints(id), c.qty);
    }
    EXPECT_TRUE(spool_.Jobs("Office").empty());
  }
  EXPECT_EQ(spool_.OpenHandles(), 0);
}

// SumatraPDF makes its own spooler job, which cannot be held and carries the temporary
// file's name: the ledger records the hand-over before the program starts, and a restart
// looks for the job by that name.
TEST_F(HandoverTest, APDFHandedToSumatraIsFoundByItsFileName) {
  const struct {
    std::string step;
    bool crash_before_spooled;
    bool printer_ran;
    std::string state;
    std::string message;
    int prints;
  } cases[] = {
      {"found in the queue", false, false, "done", "", 1},
      {"printed and gone", false, true, "error", kMayHavePrinted, 1},
      // Whether the program got to spool it cannot be told: it is never called unprinted.
      {"program never spooled it", true, true, "error", kMayHavePrinted, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string id = Str("pdf", ++n);
    sumatra_->crash_before = c.crash_before_spooled;
    sumatra_->crash_after = !c.crash_before_spooled;
    ASSERT_TRUE(DispatchUntilCrash(Job(id, 1, "pdf")));
    EXPECT_EQ(Row(id).State, "received");
    EXPECT_EQ(Row(id).HandedTo, "SumatraPDF");
    sumatra_->crash_before = sumatra_->crash_after = false;
    if (c.printer_ran) spool_.RunPrinter("Office");

    Open();
    // The program's job is not held: a printer as quick as recovery would print it first.
    ResumeToEnd([&] { return Row(id).State != "received"; });
    EXPECT_EQ(Row(id).State, c.state);
    EXPECT_EQ(Row(id).Message, c.message);
    EXPECT_EQ(Prints(id), c.prints);
  }
  // Another job's file of a similar name is not this one's.
  spool_.AddJob("Office", {900, "C:\\tmp\\job-pdf10-1.pdf"});
  ASSERT_FALSE(store_->PutJob({"pdf1",
                               "Office",
                               0,
                               "received",
                               "",
                               {},
                               1,
                               {},
                               std::string(printer::winspool::kPDFProgram)}));
  ResumeToEnd();
  EXPECT_EQ(Row("pdf1").Message, kMayHavePrinted);
}

}  // namespace
}  // namespace larkspire::jobs
