#include "jobs/runner.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/sync.h"
#include "base/text.h"
#include "log/log.h"
#include "test_support/document_server.h"
#include "test_support/eventually.h"
#include "test_support/fake_backend.h"
#include "test_support/temp_dir.h"

// <httplib.h> brings in <windows.h>, whose print spooler header renames GetJob.
#ifdef GetJob
#undef GetJob
#endif

namespace larkspire::jobs {
namespace {

using namespace std::chrono_literals;
using printer::FakeBackend;
using protocol::JobDispatch;
using store::JobEntry;
using testing::Eventually;
using testing::Sha256Hex;

// One frame as the runner handed it over, with what the ledger and the log held then.
struct Sent {
  std::string job;
  std::string text;       // "ack", "printing #3", "done #3", "error #0 <message>"
  std::string row_state;  // the job's ledger row when the frame was sent
  bool logged = false;    // the state's log line was already written
};

class RecordingSender : public Sender {
 public:
  RecordingSender(store::Store** store, log::MemorySink* sink) : store_(store), sink_(sink) {}

  Error SendAck(const protocol::JobAck& ack) override {
    return record(ack.JobID, "received", "ack");
  }
  Error SendState(const protocol::JobState& s) override {
    std::string text = Str(s.State, " #", s.OSJobID);
    if (!s.Message.empty()) text += " " + s.Message;
    return record(s.JobID, s.State, text);
  }

  // Frames of one job, in order.
  std::vector<std::string> Of(const std::string& job) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Sent& s : sent_) {
      if (s.job == job) out.push_back(s.text);
    }
    return out;
  }
  std::vector<Sent> All() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Runs after each frame is recorded, outside the lock.
  std::function<void(const Sent&)> after;

 private:
  Error record(const std::string& job, const std::string& state, std::string text) {
    Sent s{job, std::move(text), "", false};
    if (auto row = (*store_)->GetJob(job)) s.row_state = row->State;
    const std::string msg = state == "received" ? "job received" : "job " + state;
    for (const std::string& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg && j.value("job", "") == job) s.logged = true;
    }
    Error fail;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(s);
      fail = fail_;
    }
    if (after) after(s);
    return fail;
  }

  store::Store** store_;
  log::MemorySink* sink_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
  Error fail_;              // guarded by mu_
};

// The fake backend with two more injections: a failure at the n-th print call, and a hook
// that runs inside each print call.
class TestBackend : public FakeBackend {
 public:
  std::atomic<int> fail_print_at{0};  // 1-based; 0: never
  Error print_error = Error::New("printer jammed");
  std::function<void()> on_print;

  Result<int64_t> PrintRaw(const Context& ctx, const printer::PrintRequest& req,
                           const std::string& path) override {
    if (Error err = before()) return err;
    return FakeBackend::PrintRaw(ctx, req, path);
  }
  Result<int64_t> PrintPDF(const Context& ctx, const printer::PrintRequest& req,
                           const std::string& path) override {
    if (Error err = before()) return err;
    return FakeBackend::PrintPDF(ctx, req, path);
  }
  // Runs inside each release call, before the fake's own.
  std::function<void(int64_t job)> on_release;
  Error ReleaseJob(const Context& ctx, const std::string& printer, int64_t job) override {
    if (on_release) on_release(job);
    return FakeBackend::ReleaseJob(ctx, printer, job);
  }

 private:
  Error before() {
    if (on_print) on_print();
    return ++prints_ == fail_print_at ? print_error : Error();
  }
  std::atomic<int> prints_{0};
};

// Members are public so that the case tables below can arrange them.
class RunnerTest : public ::testing::Test {
 public:
  RunnerTest() {
    fs::create_directories(tmp_);
    OpenStore();
    runner_ = std::make_unique<Runner>(Options());

    // Declares a length over the limit and would send that many bytes.
    srv_.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kMaxDocumentBytes + 1, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string zeros(std::min<size_t>(length, 1 << 16), '\0');
                                 return sink.write(zeros.data(), zeros.size());
                               });
    });
  }

  ~RunnerTest() override {
    srv_.Release();
    cancel_();
    runner_.reset();
  }

  void OpenStore() {
    auto opened = store::Store::Open(dir_.path() / "agent.db", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    store_ptr_ = store_.get();
  }

  // What the runner gets; a test changes a field and builds a runner of its own.
  RunnerOptions Options() {
    auto client = netx::Client::New({});
    EXPECT_TRUE(client);
    return {.store = store_.get(),
            .backend = &backend_,
            .sender = &sender_,
            .http = *client,
            .tmp_dir = tmp_,
            .papers =
                [](const std::string& printer) {
                  return std::vector<protocol::CustomPaper>{{printer + " label", 1000, 1500}};
                },
            .clock = &clock_};
  }

  // A dispatch for a document served at /doc/<name> with its true digest.
  JobDispatch Job(const std::string& id, const std::string& doc, std::string body,
                  std::string content_type = "raw") {
    srv_.Put(doc, body);
    JobDispatch d;
    d.JobID = id;
    d.PrinterOSName = "Office";
    d.Title = "ignored title";
    d.ContentType = std::move(content_type);
    d.URL = srv_.url("/doc/" + doc + "?sig=s3cr3t");
    d.Sha256 = Sha256Hex(body);
    d.Size = 1;  // never compared
    d.Options.Copies = 2;
    d.Options.Duplex = "long-edge";
    return d;
  }

  // Runs one dispatch on its own thread and moves the clock on by the poll period
  // whenever its watch waits, until the dispatch returns.
  void Run(const JobDispatch& d, Duration period = kDefaultPoll) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      runner_->Dispatch(ctx_, d);
      done = true;
    });
    const bool finished = Eventually(
        [&] {
          if (done) return true;
          if (Printing(d.JobID) && clock_.Sleepers() == 1) {
            const int polls = backend_.Calls(FakeBackend::Op::kJobStatus);
            clock_.Advance(period);
            Eventually([&] { return done || backend_.Calls(FakeBackend::Op::kJobStatus) > polls; });
          }
          return false;
        },
        120s);
    EXPECT_TRUE(finished) << "dispatch of " << d.JobID << " did not end";
    if (!finished) cancel_();
    t.join();
  }

  // Once `n` watches wait, moves the clock on by one period and waits until each of them
  // asked the spooler again.
  void Tick(int n = 1, Duration period = kDefaultPoll) {
    ASSERT_TRUE(clock_.WaitForSleepers(n));
    const int polls = backend_.Calls(FakeBackend::Op::kJobStatus);
    clock_.Advance(period);
    ASSERT_TRUE(
        Eventually([&] { return backend_.Calls(FakeBackend::Op::kJobStatus) >= polls + n; }));
  }

  // Starts recovery and moves the clock to each next wake-up until every task it took
  // up has ended.
  void ResumeToEnd() {
    runner_->Resume(ctx_);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      runner_->Wait();
      done = true;
    });
    EXPECT_TRUE(Eventually(
        [&] {
          clock_.AdvanceToNextWake(10ms);
          return done.load();
        },
        60s))
        << "recovery did not end";
    if (!done) cancel_();
    waiter.join();
  }

  // The job was reported printing, so its watch is (about to be) waiting.
  bool Printing(const std::string& id) {
    for (const std::string& f : sender_.Of(id)) {
      if (f.starts_with("printing")) return true;
    }
    return false;
  }

  // Starts a dispatch whose download stalls half-way (its file created) until the server
  // releases it.
  std::thread StartStalled(const std::string& id) {
    JobDispatch d = Job(id, "stall", std::string(4096, 's'));
    d.URL = srv_.url("/stall/stall?sig=s3cr3t");
    std::thread t([this, d] { runner_->Dispatch(ctx_, d); });
    auto [limit, stop] = WithTimeout(Context::Background(), 20s);
    EXPECT_TRUE(srv_.WaitStalled(limit));
    EXPECT_TRUE(Eventually([&] { return FileNames(tmp_).size() == 1; }));
    return t;
  }

  JobEntry Row(const std::string& id) {
    auto row = store_->GetJob(id);
    return row ? *row : JobEntry{};
  }

  // The parsed log lines whose "msg" is msg.
  std::vector<nlohmann::json> Logged(const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  FakeClock clock_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::ScopedDefault logs_{std::make_shared<log::Logger>(sink_, log::Level::kDebug, &clock_)};
  std::unique_ptr<store::Store> store_;
  store::Store* store_ptr_ = nullptr;
  TestBackend backend_;
  RecordingSender sender_{&store_ptr_, sink_.get()};
  testing::DocumentServer srv_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<Runner> runner_;

  void SetUp() override { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
};

// Every frame went out after its state was in the ledger and in the log.
void ExpectLedgerFirst(const std::vector<Sent>& sent) {
  for (const Sent& s : sent) {
    const std::string state = s.text == "ack" ? "received" : s.text.substr(0, s.text.find(' '));
    EXPECT_EQ(s.row_state, state) << s.job << ": " << s.text;
    EXPECT_TRUE(s.logged) << s.job << ": " << s.text;
  }
}

struct FlowCase {
  std::string name;
  std::function<void(RunnerTest&, JobDispatch&)> setup;
  std::string state;    // final ledger state
  std::string message;  // final ledger message
  std::vector<std::string> frames;
  std::vector<std::string> kinds;  // submissions: "pdf" or "raw"
};

class FlowTest : public RunnerTest, public ::testing::WithParamInterface<FlowCase> {};

// The whole life of one job through the table of transitions: what ends in the ledger,
// what the service hears (in order) and what the backend was asked to print.
TEST_P(FlowTest, EndsAsTheTableSays) {
  const FlowCase& c = GetParam();
  JobDispatch d = Job("job-1", "doc", "%!raw document bytes\n");
  if (c.setup) c.setup(*this, d);
  Run(d);

  const JobEntry row = Row("job-1");
  EXPECT_EQ(row.State, c.state);
  EXPECT_EQ(row.Message, c.message);
  EXPECT_EQ(row.PrinterOSName, "Office");
  EXPECT_EQ(sender_.Of("job-1"), c.frames);
  ExpectLedgerFirst(sender_.All());
  std::vector<std::string> kinds;
  for (const auto& s : backend_.Submissions()) {
    kinds.push_back(s.Kind);
    EXPECT_EQ(s.Request.Printer, "Office");
    EXPECT_EQ(s.Request.JobName, "larkspire:job-1");
    EXPECT_EQ(s.Request.Options, d.Options);
    EXPECT_EQ(s.Request.CustomPapers,
              (std::vector<protocol::CustomPaper>{{"Office label", 1000, 1500}}));
    EXPECT_EQ(s.Data, srv_.Get("doc"));
  }
  EXPECT_EQ(kinds, c.kinds);
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{}) << "document file left behind";
  // The signed address never reaches the ledger or the log.
  EXPECT_EQ(row.Message.find("s3cr3t"), std::string::npos);
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
  for (const auto& line : sink_->Lines()) {
    // The log's state lines carry the table's attributes.
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "job received") {
      EXPECT_EQ(j["printer"], "Office");
    } else if (j["msg"] == "job printing") {
      EXPECT_TRUE(j.contains("os_job"));
    } else if (j["msg"] == "job error") {
      EXPECT_EQ(j["message"], c.message);
    }
  }
}

void Fail3rdPrint(RunnerTest& t, JobDispatch& d);

std::string ToUpperForTest(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const FlowCase kFlows[] = {
    {"RawDone", nullptr, "done", "", {"ack", "printing #1", "done #1"}, {"raw"}},
    {"PdfByContentType",
     [](RunnerTest&, JobDispatch& d) { d.ContentType = "pdf"; },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"pdf"}},
    {"AnythingBeginningWithPdfIsPdf",
     [](RunnerTest&, JobDispatch& d) { d.ContentType = "pdf; version=1.7"; },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"pdf"}},
    {"ApplicationPdfPrintsRaw",
     [](RunnerTest&, JobDispatch& d) { d.ContentType = "application/pdf"; },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"raw"}},
    {"UpperCasePdfPrintsRaw",
     [](RunnerTest&, JobDispatch& d) { d.ContentType = "PDF"; },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"raw"}},
    {"QtyZeroPrintsOnce",
     [](RunnerTest&, JobDispatch& d) { d.Qty = 0; },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"raw"}},
    {"NegativeQtyPrintsOnce",
     [](RunnerTest&, JobDispatch& d) { d.Qty = -4; },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"raw"}},
    {"QtyThreeSubmitsThreeTimesAndKeepsTheLastId",
     [](RunnerTest&, JobDispatch& d) { d.Qty = 3; },
     "done",
     "",
     {"ack", "printing #3", "done #3"},
     {"raw", "raw", "raw"}},
    {"UpperCaseDigestMatches",
     [](RunnerTest&, JobDispatch& d) { d.Sha256 = ToUpperForTest(d.Sha256); },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"raw"}},
    {"BodyWithoutDeclaredLength",
     [](RunnerTest& t, JobDispatch& d) { d.URL = t.srv_.url("/open/doc"); },
     "done",
     "",
     {"ack", "printing #1", "done #1"},
     {"raw"}},
    {"WrongDigest",
     [](RunnerTest&, JobDispatch& d) { d.Sha256 = std::string(64, 'a'); },
     "error",
     "download failed: sha256 mismatch",
     {"error #0 download failed: sha256 mismatch"},
     {}},
    {"HttpStatus",
     [](RunnerTest& t, JobDispatch& d) { d.URL = t.srv_.url("/doc/missing?sig=s3cr3t"); },
     "error",
     "download failed: HTTP 404",
     {"error #0 download failed: HTTP 404"},
     {}},
    {"DeclaredLengthOverLimit",
     [](RunnerTest& t, JobDispatch& d) { d.URL = t.srv_.url("/huge?sig=s3cr3t"); },
     "error",
     "download failed: file is larger than 25 MB",
     {"error #0 download failed: file is larger than 25 MB"},
     {}},
    {"MalformedURL",
     [](RunnerTest&, JobDispatch& d) { d.URL = "http://127.0.0.1/%zz?sig=s3cr3t"; },
     "error",
     "download failed: invalid download URL",
     {"error #0 download failed: invalid download URL"},
     {}},
    {"TempDirNotConfigured",
     [](RunnerTest& t, JobDispatch&) {
       RunnerOptions o = t.Options();
       o.tmp_dir.clear();
       t.runner_ = std::make_unique<Runner>(std::move(o));
     },
     "error",
     "download failed: temp dir not configured",
     {"error #0 download failed: temp dir not configured"},
     {}},
    {"OnlyCopyRefused",
     [](RunnerTest& t, JobDispatch&) { t.backend_.fail_print_at = 1; },
     "error",
     "print failed: printer jammed",
     {"ack", "error #0 print failed: printer jammed"},
     {}},
    {"ThirdOfThreeCopiesRefused",
     Fail3rdPrint,
     "error",
     "print failed: 2 of 3 copies submitted: printer jammed",
     {"ack", "error #0 print failed: 2 of 3 copies submitted: printer jammed"},
     {"raw", "raw"}},
    {"SpoolerAborted",
     [](RunnerTest& t, JobDispatch&) {
       t.backend_.ScriptJob(1, {{"processing", ""}, {"aborted", "paper jam\n"}});
     },
     "error",
     "spooler aborted paper jam",
     {"ack", "printing #1", "error #1 spooler aborted paper jam"},
     {"raw"}},
    {"SpoolerAbortedWithoutMessage",
     [](RunnerTest& t, JobDispatch&) {
       t.backend_.ScriptJob(1, {{"aborted", ""}});
     },
     "error",
     "spooler aborted",
     {"ack", "printing #1", "error #1 spooler aborted"},
     {"raw"}},
};

void Fail3rdPrint(RunnerTest& t, JobDispatch& d) {
  d.Qty = 3;
  t.backend_.fail_print_at = 3;
}

INSTANTIATE_TEST_SUITE_P(Jobs, FlowTest, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunnerTest, DownloadEndsAfterFiveMinutesOnTheInjectedClock) {
  std::thread t = StartStalled("slow");
  const std::string file = FileNames(tmp_).at(0);
  EXPECT_TRUE(file.starts_with("job-slow-")) << file;
  EXPECT_EQ(file.find_first_not_of("0123456789", 9), std::string::npos) << file;
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the limit is armed
  clock_.Advance(kDownloadLimit);
  t.join();
  EXPECT_EQ(Row("slow").State, "error");
  EXPECT_EQ(Row("slow").Message, "download failed: context deadline exceeded");
  EXPECT_EQ(sender_.Of("slow"),
            std::vector<std::string>{"error #0 download failed: context deadline exceeded"});
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{});
}

// A job id is outside input and becomes part of a file name: ids that could leave the
// temporary folder or name something special end the job before anything is fetched or
// created.
TEST_F(RunnerTest, JobIdsThatCannotNameAFileEndInError) {
  const std::string unsafe[] = {
      "a/b",
      "a\\b",
      "../escape",
      "..",
      "a/../../escape",
      "..\\..\\escape",
      std::string("nul\0byte", 8),
      "line\nfeed",
      "tab\t",
      "del\x7f",
      "C:",
      "C:escape",
      "a:stream",
      "a<b",
      "a>b",
      "a\"b",
      "a|b",
      "a?b",
      "a*b",
      "dot.",
      "blank ",
      "CON",
      "nul.txt",
      "Com1",
      "LPT9",
      "aux .log",
      "COM\xc2\xb9",
      "bad\xff utf8",
  };
  const auto before = FileNames(dir_.path());
  int n = 0;
  for (const std::string& id : unsafe) {
    SCOPED_TRACE(Quote(id));
    JobDispatch d = Job(id, "doc", "body " + std::to_string(n++));
    Run(d);
    const JobEntry row = Row(id);
    EXPECT_EQ(row.State, "error");
    EXPECT_TRUE(row.Message.starts_with("download failed: temp dir unavailable: job id "))
        << row.Message;
    EXPECT_EQ(sender_.Of(id), std::vector<std::string>{"error #0 " + row.Message});
  }
  EXPECT_EQ(srv_.hits(), 0) << "a document was fetched for an unusable id";
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{});
  EXPECT_EQ(FileNames(dir_.path()), before);
  for (const std::string& name : FileNames(dir_.path().parent_path())) {
    EXPECT_FALSE(name.starts_with("escape")) << name;
  }
  EXPECT_TRUE(backend_.Submissions().empty());

  // Unusual but harmless ids still print.
  for (const std::string id : {"job 1.2-\xc3\xa4", "COM10", "console", "a.b", "-"}) {
    Run(Job(id, "doc", "fine"));
    EXPECT_EQ(Row(id).State, "done") << id << ": " << Row(id).Message;
  }
}

TEST_F(RunnerTest, CancelDuringDownloadDiscardsTheDocumentSilently) {
  std::thread t = StartStalled("c");
  runner_->Cancel("c");
  srv_.Release();
  t.join();
  EXPECT_EQ(Row("c").State, "cancelled");
  EXPECT_EQ(Row("c").Message, "");
  EXPECT_EQ(sender_.Of("c"), std::vector<std::string>{});
  EXPECT_TRUE(backend_.Submissions().empty());
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{});
  ASSERT_EQ(Logged("job cancelled").size(), 1u);
  EXPECT_EQ(Logged("job cancelled")[0]["job"], "c");
}

TEST_F(RunnerTest, CancelOutsideTheDownloadChangesNothing) {
  runner_->Cancel("late");  // not in flight: dropped
  JobDispatch d = Job("late", "doc", "body");
  std::thread t([&] { runner_->Dispatch(ctx_, d); });
  ASSERT_TRUE(Eventually([&] { return Printing("late"); }));
  runner_->Cancel("late");  // already printing
  Tick();
  t.join();
  EXPECT_EQ(sender_.Of("late"), (std::vector<std::string>{"ack", "printing #1", "done #1"}));
  // And the record does not outlive the job: the next dispatch of the id is a duplicate,
  // not a cancelled job.
  runner_->Cancel("late");
  Run(d);
  EXPECT_EQ(Row("late").State, "done");
}

TEST_F(RunnerTest, DuplicateWhileDownloadingSendsNothingAndRepeatsLaterStates) {
  std::thread t = StartStalled("d");
  JobDispatch again = Job("d", "stall", *srv_.Get("stall"));
  runner_->Dispatch(ctx_, again);  // returns at once
  EXPECT_EQ(sender_.Of("d"), std::vector<std::string>{});
  ASSERT_EQ(Logged("duplicate job dispatch ignored").size(), 1u);
  EXPECT_EQ(Logged("duplicate job dispatch ignored")[0]["state"], "downloading");

  srv_.Release();
  ASSERT_TRUE(Eventually([&] { return Printing("d"); }));
  runner_->Dispatch(ctx_, again);  // in flight while printing: the state again
  Tick();
  t.join();
  runner_->Dispatch(ctx_, again);
  EXPECT_EQ(sender_.Of("d"),
            (std::vector<std::string>{"ack", "printing #1", "printing #1", "done #1", "done #1"}));
  EXPECT_EQ(backend_.Submissions().size(), 1u);
}

TEST_F(RunnerTest, DispatchOfAKnownJobRepeatsItsState) {
  struct Case {
    std::string state, message;
    int64_t os_job;
    std::vector<std::string> frames;
  } cases[] = {
      {"received", "", 0, {"ack"}},
      {"printing", "", 7, {"printing #7"}},
      {"done", "", 7, {"done #7"}},
      {"error", "print failed: jam", 0, {"error #0 print failed: jam"}},
      {"cancelled", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string id = "known-" + c.state;
    ASSERT_FALSE(store_->PutJob({id, "Office", c.os_job, c.state, c.message, {}}));
    const JobEntry before = Row(id);
    clock_.Advance(1s);
    Run(Job(id, "doc", "body"));
    EXPECT_EQ(sender_.Of(id), c.frames);
    EXPECT_EQ(Row(id), before);  // not rewritten
  }
  EXPECT_EQ(Logged("duplicate job dispatch ignored").size(), std::size(cases));
  EXPECT_TRUE(backend_.Submissions().empty());

  // A download an earlier run left unfinished is taken up afresh.
  ASSERT_FALSE(store_->PutJob({"interrupted", "Office", 0, "downloading", "", {}}));
  Run(Job("interrupted", "doc", "body"));
  EXPECT_EQ(Row("interrupted").State, "done");
}

TEST_F(RunnerTest, StoppingLeavesTheRowForRecovery) {
  // During the download.
  std::thread t = StartStalled("s1");
  cancel_();
  t.join();
  EXPECT_EQ(Row("s1").State, "downloading");
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{});

  // During printing.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  backend_.on_print = [this] { cancel_(); };
  backend_.fail_print_at = 1;
  runner_->Dispatch(ctx_, Job("s2", "doc", "body"));
  EXPECT_EQ(Row("s2").State, "received");
  EXPECT_EQ(sender_.Of("s2"), std::vector<std::string>{"ack"});
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{});

  // During the watch.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  backend_.on_print = nullptr;
  std::thread w([&] { runner_->Dispatch(ctx_, Job("s3", "doc", "body")); });
  ASSERT_TRUE(Eventually([&] { return Printing("s3"); }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel_();
  w.join();
  EXPECT_EQ(Row("s3").State, "printing");
  EXPECT_EQ(sender_.Of("s3"), (std::vector<std::string>{"ack", "printing #1"}));

  // Every job was released: a new dispatch of the interrupted download is accepted.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  backend_.fail_print_at = 0;
  Run(Job("s1", "doc", "body"));
  EXPECT_EQ(Row("s1").State, "done");
}

TEST_F(RunnerTest, LedgerFailureOnClaimIsReportedButNotStored) {
  ASSERT_FALSE(store_->Close());
  Run(Job("lost", "doc", "body"));
  EXPECT_EQ(sender_.Of("lost"),
            std::vector<std::string>{"error #0 agent ledger write failed: ledger is closed"});
  ASSERT_EQ(Logged("job ledger write failed").size(), 1u);
  EXPECT_EQ(Logged("job ledger write failed")[0]["level"], "ERROR");
  EXPECT_EQ(Logged("job ledger write failed")[0]["err"], "ledger is closed");
  EXPECT_EQ(srv_.hits(), 0);
}

TEST_F(RunnerTest, LedgerFailureLaterIsLoggedAndTheStateStillSent) {
  sender_.after = [this](const Sent& s) {
    if (s.text == "ack") store_->Close();
  };
  Run(Job("j", "doc", "body"));
  // A print the ledger does not name as printing stays held, since a restart could not
  // tell that it printed: the row is tried again at every poll, and the job runs into the
  // deadline without printing.
  EXPECT_EQ(sender_.Of("j"),
            (std::vector<std::string>{"ack", "printing #1", "error #1 spooler timeout"}));
  std::vector<std::string> states;
  for (const auto& j : Logged("job ledger write failed")) states.push_back(j["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"printing", "error"}));
  EXPECT_EQ(Logged("job error").size(), 1u);
  EXPECT_EQ(backend_.Calls(FakeBackend::Op::kReleaseJob), 0);
  EXPECT_EQ(backend_.Prints(SpoolJobName("j")), 0);
}

TEST_F(RunnerTest, UnsentStatesAreStoredAndLogged) {
  sender_.FailWith(Error::New("send buffer full"));
  Run(Job("q", "doc", "body"));
  EXPECT_EQ(Row("q").State, "done");
  std::vector<std::string> states;
  for (const auto& j : Logged("job state not sent, hello will replay it")) {
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["err"], "send buffer full");
    states.push_back(j["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"received", "printing", "done"}));
}

TEST_F(RunnerTest, LongMessagesAreCutAtACharacterBoundary) {
  std::string text = "x";
  for (int i = 0; i < 2500; ++i) text += "\xc3\xa9";  // é
  backend_.print_error = Error::New(text);
  backend_.fail_print_at = 1;
  Run(Job("long", "doc", "body"));
  const std::string message = Row("long").Message;
  EXPECT_EQ(message.size(), 1999u);  // 2000 would split an é
  EXPECT_TRUE(ValidUTF8(message));
  EXPECT_TRUE(message.starts_with("print failed: x\xc3\xa9"));
  EXPECT_EQ(sender_.Of("long").back(), "error #0 " + message);
}

// The service's title stays with the job to its end, cut like a message: it is outside
// input shown on the local page.
TEST_F(RunnerTest, TitleIsKeptCutAtACharacterBoundary) {
  auto d = Job("titled", "doc", "body");
  d.Title = "x";
  for (int i = 0; i < 150; ++i) d.Title += "\xc3\xa9";  // é
  Run(d);
  const store::JobEntry row = Row("titled");
  EXPECT_EQ(row.State, store::kStateDone);
  EXPECT_EQ(row.Title.size(), kMaxTitleBytes - 1);  // 200 would split an é
  EXPECT_EQ(row.Title, d.Title.substr(0, kMaxTitleBytes - 1));
}

TEST_F(RunnerTest, MultiCopyWatchFollowsEveryCopy) {
  struct Case {
    std::string name;
    std::map<int64_t, std::vector<printer::JobStatus>> scripts;
    std::string last_frame;
    int polls;
  } cases[] = {
      // Copies 1 and 2 finish at the first poll, copy 3 one poll later.
      {"done", {{3, {{"pending", ""}, {"completed", ""}}}}, "done #3", 4},
      // Copy 2 aborts: the job fails at once and copy 3 is not asked.
      {"aborted", {{2, {{"aborted", "out of toner"}}}}, "error #3 spooler aborted out of toner", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = backend_.Calls(FakeBackend::Op::kJobStatus);
    backend_.SetNextJobID(1);
    for (const auto& [id, answers] : c.scripts) backend_.ScriptJob(id, answers);
    JobDispatch d = Job("multi-" + c.name, "doc", "body");
    d.Qty = 3;
    Run(d);
    EXPECT_EQ(sender_.Of(d.JobID).back(), c.last_frame);
    EXPECT_EQ(backend_.Calls(FakeBackend::Op::kJobStatus) - before, c.polls);
    EXPECT_EQ(Row(d.JobID).Copies, 3);  // what a restart needs to tell how far it got
  }
}

// Each copy goes to the spooler held, and is let go only once the ledger names every copy:
// a restart in between finds them all and knows none has printed.
TEST_F(RunnerTest, CopiesAreReleasedOnlyOnceTheLedgerNamesThem) {
  backend_.SetNextJobID(7);
  std::vector<std::string> seen;
  backend_.on_release = [&](int64_t job) {
    const JobEntry row = Row("held");
    seen.push_back(Str(job, " ", row.State, " ", row.OSJobIDs.size(), " ",
                       backend_.Prints(SpoolJobName("held"))));
  };
  JobDispatch d = Job("held", "doc", "body");
  d.Qty = 2;
  Run(d);
  backend_.on_release = nullptr;
  // Nothing printed before the ledger had both ids; then one release per copy.
  EXPECT_EQ(seen, (std::vector<std::string>{"7 printing 2 0", "8 printing 2 1"}));
  EXPECT_EQ(Row("held").OSJobIDs, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(Row("held").State, "done");
  for (const auto& s : backend_.Submissions()) EXPECT_TRUE(s.Request.Hold);
}

// A release the spooler does not take is asked for again at every poll, and the job is
// followed meanwhile: it is never left held and forgotten.
TEST_F(RunnerTest, FailedReleasesAreRetriedWhileTheJobIsWatched) {
  backend_.FailNext(FakeBackend::Op::kReleaseJob, Error::New("spooler busy"), 2);
  Run(Job("retried", "doc", "body"));
  EXPECT_EQ(Row("retried").State, "done");
  EXPECT_EQ(backend_.Calls(FakeBackend::Op::kReleaseJob), 3);
  EXPECT_EQ(backend_.Prints(SpoolJobName("retried")), 1);
  ASSERT_EQ(Logged("spooler job not released").size(), 1u);  // the first failure only
  EXPECT_EQ(Logged("spooler job not released")[0]["err"], "spooler busy");

  // A queue that will not hold prints the job as it comes; the job goes on as before.
  backend_.RefuseHold(true);
  Run(Job("unheld", "doc", "body"));
  EXPECT_EQ(Row("unheld").State, "done");
  EXPECT_EQ(backend_.Prints(SpoolJobName("unheld")), 1);
}

// A PDF that a program spools itself cannot be held: the ledger says it was handed over
// before the program starts, and nothing is released.
TEST_F(RunnerTest, HandOverToAPDFProgramIsRecordedFirst) {
  backend_.SetPDFProgram("SumatraPDF");
  std::string at_print;
  backend_.on_print = [&] { at_print = Row("handed").State + " " + Row("handed").HandedTo; };
  Run(Job("handed", "doc", "%PDF-1.4", "pdf"));
  backend_.on_print = nullptr;
  EXPECT_EQ(at_print, "received SumatraPDF");
  EXPECT_EQ(Row("handed").State, "done");
  EXPECT_EQ(backend_.Calls(FakeBackend::Op::kReleaseJob), 0);
}

TEST_F(RunnerTest, StatusFailuresUntilTheDeadlineEndInTimeout) {
  backend_.FailNext(FakeBackend::Op::kJobStatus, Error::New("spooler offline"), -1);
  Run(Job("stuck", "doc", "body"));
  EXPECT_EQ(Row("stuck").Message, "spooler timeout");
  EXPECT_EQ(sender_.Of("stuck").back(), "error #1 spooler timeout");
  // Polls at 2 s, 4 s, ... 900 s are within the deadline; the one at 902 s is past it.
  EXPECT_EQ(backend_.Calls(FakeBackend::Op::kJobStatus), 451);
  std::vector<int> logged;
  for (const auto& j : Logged("spooler job status failed")) {
    EXPECT_EQ(j["os_job"], 1);
    EXPECT_EQ(j["err"], "spooler offline");
    logged.push_back(j["failures"]);
  }
  std::vector<int> expected{1};
  for (int n = 30; n <= 451; n += 30) expected.push_back(n);
  EXPECT_EQ(logged, expected);
}

TEST_F(RunnerTest, JobFinishingOnThePassPastTheDeadlineIsDone) {
  std::vector<printer::JobStatus> answers(450, {"pending", ""});
  answers.push_back({"completed", ""});
  backend_.ScriptJob(1, answers);
  Run(Job("just", "doc", "body"));
  EXPECT_EQ(Row("just").State, "done");
}

TEST_F(RunnerTest, PollIntervalDefaultsToTwoSeconds) {
  for (Duration poll : {Duration(0), Duration(-1s), Duration(5s)}) {
    const Duration expected = poll > Duration(0) ? poll : Duration(2s);
    SCOPED_TRACE(FormatDuration(poll));
    RunnerOptions o = Options();
    o.poll = poll;
    runner_ = std::make_unique<Runner>(std::move(o));
    const std::string id = "poll-" + FormatDuration(poll);
    const int before = backend_.Calls(FakeBackend::Op::kJobStatus);
    std::thread t([&] { runner_->Dispatch(ctx_, Job(id, "doc", "body")); });
    ASSERT_TRUE(Eventually([&] { return Printing(id); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(expected - 1ms);
    EXPECT_EQ(clock_.Sleepers(), 1);
    EXPECT_EQ(backend_.Calls(FakeBackend::Op::kJobStatus), before);
    clock_.Advance(1ms);
    t.join();
    EXPECT_EQ(backend_.Calls(FakeBackend::Op::kJobStatus), before + 1);
    EXPECT_EQ(Row(id).State, "done");
  }
}

// A ledger and a temporary folder as an interrupted earlier run left them.
TEST_F(RunnerTest, ResumeRecoversWhatAnEarlierRunLeft) {
  ASSERT_FALSE(store_->PutJob({"old-received", "Office", 0, "received", "", {}}));
  clock_.Advance(25h);  // outside the recovery window from here on
  ASSERT_FALSE(store_->PutJob({"a-downloading", "Office", 0, "downloading", "", {}}));
  ASSERT_FALSE(store_->PutJob({"b-received", "Office", 0, "received", "", {}}));
  ASSERT_FALSE(store_->PutJob({"c-printing", "Office", 42, "printing", "", {}}));
  ASSERT_FALSE(store_->PutJob({"d-done", "Office", 9, "done", "", {}}));
  backend_.ScriptJob(42, {{"processing", ""}, {"completed", ""}});
  for (const char* name : {"job-a-downloading-123", "job-zzz-9", "notes.txt"}) {
    std::ofstream(tmp_ / name) << "left";
  }
  fs::create_directories(tmp_ / "job-folder");
  const fs::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "not ours";
#ifndef _WIN32
  fs::create_symlink(outside, tmp_ / "job-link-1");
#endif
  // The earlier run ends; a new one opens the same files.
  runner_.reset();
  store_.reset();
  OpenStore();
  runner_ = std::make_unique<Runner>(Options());
  const JobEntry done_before = Row("d-done");
  const JobEntry old_before = Row("old-received");

  runner_->Resume(ctx_);
  EXPECT_EQ(FileNames(tmp_), (std::vector<std::string>{"job-folder", "notes.txt"}));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(store_->GetJob("a-downloading"));
  // Nothing of it is in the spooler: it never printed.
  ASSERT_TRUE(Eventually([&] { return !sender_.Of("b-received").empty(); }));
  EXPECT_EQ(Row("b-received").Message, "agent restarted before printing; submit the job again");
  EXPECT_EQ(
      sender_.Of("b-received"),
      std::vector<std::string>{"error #0 agent restarted before printing; submit the job again"});
  EXPECT_EQ(Row("d-done"), done_before);
  EXPECT_EQ(Row("old-received"), old_before);
  EXPECT_EQ(sender_.Of("a-downloading"), std::vector<std::string>{});
  ExpectLedgerFirst(sender_.All());

  // The printing job is watched again and is in flight meanwhile.
  runner_->Dispatch(ctx_, Job("c-printing", "doc", "body"));
  EXPECT_EQ(sender_.Of("c-printing"), std::vector<std::string>{"printing #42"});
  Tick();
  Tick();
  runner_->Wait();
  EXPECT_EQ(Row("c-printing").State, "done");
  EXPECT_EQ(sender_.Of("c-printing"), (std::vector<std::string>{"printing #42", "done #42"}));

  // The dropped download may come again and is processed afresh.
  Run(Job("a-downloading", "doc", "body"));
  EXPECT_EQ(Row("a-downloading").State, "done");
}

TEST_F(RunnerTest, ResumedWatchCountsItsDeadlineFromTheRow) {
  ASSERT_FALSE(store_->PutJob({"late", "Office", 5, "printing", "", {}}));
  ASSERT_FALSE(store_->PutJob({"finished", "Office", 6, "printing", "", {}}));
  backend_.ScriptJob(5, {{"pending", ""}});
  backend_.ScriptJob(7, {{"pending", ""}});
  clock_.Advance(20min);
  runner_->Resume(ctx_);
  Tick(2);
  runner_->Wait();
  EXPECT_EQ(Row("late").Message, "spooler timeout");
  EXPECT_EQ(Row("finished").State, "done");

  // A row written just now is within its deadline; stopping leaves it printing.
  ASSERT_FALSE(store_->PutJob({"stopped", "Office", 7, "printing", "", {}}));
  runner_->Resume(ctx_);
  Tick();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel_();
  runner_->Wait();
  EXPECT_EQ(Row("stopped").State, "printing");
  EXPECT_EQ(sender_.Of("stopped"), std::vector<std::string>{});
}

// Jobs an earlier run left "received" may have reached the spooler just before it
// stopped: what the spooler holds under the job's name decides how they end.
TEST_F(RunnerTest, ReceivedJobsEndAsTheSpoolerHasThem) {
  const struct {
    std::string id;
    int64_t copies;   // as the ledger row says; 0: unknown
    int complete;     // its prints that reached the spooler
    int unfinished;   // its prints cut off before their document was in
    std::string end;  // "watched", or the error message
  } cases[] = {
      {"none", 1, 0, 0, "agent restarted before printing; submit the job again"},
      {"cut-off", 1, 0, 1, "agent restarted before printing; submit the job again"},
      {"printed", 1, 1, 0, "watched"},
      {"every-copy", 2, 2, 1, "watched"},
      {"copies-unknown", 0, 1, 0, "watched"},
      {"some-copies", 3, 2, 1,
       "agent restarted after 2 of 3 copies reached the spooler; the other copies were not printed"},
  };
  std::map<std::string, std::vector<int64_t>> complete;
  std::vector<int64_t> unfinished;
  const fs::path doc = dir_.path() / "doc";
  ASSERT_FALSE(WriteFileAtomic(doc, "bytes"));
  for (const auto& c : cases) {
    ASSERT_FALSE(store_->PutJob({c.id, "Office", 0, "received", "", {}, c.copies}));
    for (int i = 0; i < c.unfinished; ++i) {
      unfinished.push_back(backend_.AddUnfinishedJob("Office", SpoolJobName(c.id)));
    }
    for (int i = 0; i < c.complete; ++i) {
      auto id = backend_.PrintRaw(ctx_, {"Office", SpoolJobName(c.id), {}, {}}, PathString(doc));
      ASSERT_TRUE(id);
      complete[c.id].push_back(*id);  // answers "completed" at the first poll
    }
  }
  // The same name on another printer is another job's.
  backend_.AddUnfinishedJob("Lobby", SpoolJobName("none"));

  ResumeToEnd();
  for (const auto& c : cases) {
    if (c.end == "watched") {
      const std::string os_job = Str("#", complete[c.id].back());
      EXPECT_EQ(sender_.Of(c.id),
                (std::vector<std::string>{"printing " + os_job, "done " + os_job}))
          << c.id;
      EXPECT_EQ(Row(c.id).State, "done") << c.id;
    } else {
      EXPECT_EQ(sender_.Of(c.id), std::vector<std::string>{"error #0 " + c.end}) << c.id;
      EXPECT_EQ(Row(c.id).Message, c.end) << c.id;
    }
  }
  std::vector<int64_t> cancelled = backend_.Cancelled();
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, unfinished);
  EXPECT_EQ(Logged("job found in the spooler after a restart").size(), 3u);
  ExpectLedgerFirst(sender_.All());
}

// Held prints tell a restart exactly how far the earlier run got: every copy whole goes
// on, anything less is cancelled and the customer told to submit the job again.
TEST_F(RunnerTest, HeldPrintsAreReleasedOrCancelledAfterARestart) {
  const struct {
    std::string id;
    std::string state;  // the row as the earlier run left it
    int64_t copies;
    int held;        // complete copies held in the spooler
    int unfinished;  // copies cut off before their document was in
    int prints;      // copies that print in the end
    std::string end;
  } cases[] = {
      {"all-held", "received", 2, 2, 0, 2, "done"},
      {"all-held-one-cut", "received", 2, 2, 1, 2, "done"},
      {"one-of-two", "received", 2, 1, 0, 0,
       "agent restarted before printing; submit the job again"},
      {"one-and-a-half", "received", 2, 1, 1, 0,
       "agent restarted before printing; submit the job again"},
      {"printing-held", "printing", 2, 2, 0, 2, "done"},
  };
  const fs::path doc = dir_.path() / "doc";
  ASSERT_FALSE(WriteFileAtomic(doc, "bytes"));
  for (const auto& c : cases) {
    JobEntry row{c.id, "Office", 0, c.state, "", {}, c.copies};
    for (int i = 0; i < c.held; ++i) {
      auto id = backend_.PrintRaw(
          ctx_, {.Printer = "Office", .JobName = SpoolJobName(c.id), .Hold = true},
          PathString(doc));
      ASSERT_TRUE(id);
      row.OSJobIDs.push_back(*id);
      row.OSJobID = *id;
    }
    for (int i = 0; i < c.unfinished; ++i) backend_.AddUnfinishedJob("Office", SpoolJobName(c.id));
    if (c.state == "received") row.OSJobIDs.clear(), row.OSJobID = 0;
    ASSERT_FALSE(store_->PutJob(row));
  }
  ResumeToEnd();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.end == "done" ? Row(c.id).State : Row(c.id).Message, c.end);
    EXPECT_EQ(backend_.Prints(SpoolJobName(c.id)), c.prints);
  }
  ExpectLedgerFirst(sender_.All());
}

// A job found without its document may be getting it still, or may get it just before the
// cancel: only what the spooler ended unprinted counts as not printed.
TEST_F(RunnerTest, ReceivedJobsStillComingInAreNotFailedEarly) {
  using Arrival = FakeBackend::Arrival;
  const std::string restarted = "agent restarted before printing; submit the job again";
  const struct {
    std::string id;
    Arrival arrival;
    bool cancelled_before;  // an earlier start cancelled it already
    std::string end;        // "watched", or the error message
  } cases[] = {
      {"in-grace", Arrival::kAfterListing, false, "watched"},
      {"never", Arrival::kNever, false, restarted},
      {"ended-before-cancel", Arrival::kAtCancel, false, "watched"},
      {"cancelled-before", Arrival::kNever, true, restarted},
  };
  std::map<std::string, int64_t> os_job;
  for (const auto& c : cases) {
    ASSERT_FALSE(store_->PutJob({c.id, "Office", 0, "received", "", {}, 1}));
    os_job[c.id] = backend_.AddUnfinishedJob("Office", SpoolJobName(c.id), c.arrival);
    if (c.cancelled_before) {
      ASSERT_FALSE(backend_.CancelJob(ctx_, "Office", os_job[c.id]));
    }
  }
  const std::vector<int64_t> cancelled_before = backend_.Cancelled();

  ResumeToEnd();
  for (const auto& c : cases) {
    const std::string n = Str("#", os_job[c.id]);
    if (c.end == "watched") {
      EXPECT_EQ(sender_.Of(c.id), (std::vector<std::string>{"printing " + n, "done " + n})) << c.id;
      EXPECT_EQ(Row(c.id).State, "done") << c.id;
    } else {
      EXPECT_EQ(sender_.Of(c.id), std::vector<std::string>{"error #0 " + c.end}) << c.id;
      EXPECT_EQ(Row(c.id).Message, c.end) << c.id;
    }
  }
  // The one that came in was never cancelled; the others were tried once the grace ended.
  std::vector<int64_t> cancelled = backend_.Cancelled();
  cancelled.erase(cancelled.begin(), cancelled.begin() + cancelled_before.size());
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (std::vector<int64_t>{os_job["never"], os_job["ended-before-cancel"],
                                             os_job["cancelled-before"]}));
  EXPECT_EQ(Logged("spooler job ended before it could be cancelled").size(), 1u);
  EXPECT_EQ(Logged("unfinished spooler job not cancelled").size(), 0u);
  ExpectLedgerFirst(sender_.All());
}

// When the spooler cannot be asked, or cannot cancel a job cut off half-way, the job still
// ends and the reason is logged.
TEST_F(RunnerTest, ReceivedJobEndsWhenTheSpoolerCannotHelp) {
  ASSERT_FALSE(store_->PutJob({"unasked", "Office", 0, "received", "", {}, 1}));
  backend_.FailNext(FakeBackend::Op::kFindJobs, Error::New("scheduler not running"));
  runner_->Resume(ctx_);
  runner_->Wait();
  EXPECT_EQ(Row("unasked").Message, "agent restarted before printing; submit the job again");
  ASSERT_EQ(Logged("spooler jobs of an interrupted job not listed").size(), 1u);
  EXPECT_EQ(Logged("spooler jobs of an interrupted job not listed")[0]["err"],
            "scheduler not running");

  // A job that could not be cancelled may print yet: the watch reports what the spooler
  // says of it.
  ASSERT_FALSE(store_->PutJob({"stuck", "Office", 0, "received", "", {}, 1}));
  const int64_t half = backend_.AddUnfinishedJob("Office", SpoolJobName("stuck"));
  backend_.ScriptJob(half, {{"pending", ""}, {"completed", ""}});
  backend_.FailNext(FakeBackend::Op::kCancelJob, Error::New("not allowed"));
  ResumeToEnd();
  EXPECT_EQ(Row("stuck").State, "done");
  EXPECT_EQ(sender_.Of("stuck"),
            (std::vector<std::string>{Str("printing #", half), Str("done #", half)}));
  ASSERT_EQ(Logged("unfinished spooler job not cancelled").size(), 1u);
  EXPECT_EQ(Logged("unfinished spooler job not cancelled")[0]["os_job"], half);
  EXPECT_EQ(Logged("unfinished spooler job not cancelled")[0]["err"], "not allowed");

  // Stopping while it waits for a document to come in leaves the row for the next start.
  ASSERT_FALSE(store_->PutJob({"waiting", "Office", 0, "received", "", {}, 1}));
  backend_.AddUnfinishedJob("Office", SpoolJobName("waiting"));
  const size_t cancels = backend_.Cancelled().size();
  runner_->Resume(ctx_);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel_();
  runner_->Wait();
  EXPECT_EQ(Row("waiting").State, "received");
  EXPECT_EQ(sender_.Of("waiting"), std::vector<std::string>{});
  EXPECT_EQ(backend_.Cancelled().size(), cancels);

  // A stopping agent leaves the row for the next start.
  ASSERT_FALSE(store_->PutJob({"later", "Office", 0, "received", "", {}, 1}));
  cancel_();
  runner_->Resume(ctx_);
  runner_->Wait();
  EXPECT_EQ(Row("later").State, "received");
  EXPECT_EQ(sender_.Of("later"), std::vector<std::string>{});
}

TEST_F(RunnerTest, SweepKeepsTheFilesOfJobsInFlight) {
  std::thread t = StartStalled("busy");
  const std::string busy_file = FileNames(tmp_).at(0);
  std::ofstream(tmp_ / "job-other-1") << "left";
  runner_->Resume(ctx_);
  EXPECT_EQ(FileNames(tmp_), std::vector<std::string>{busy_file});
  EXPECT_EQ(Row("busy").State, "downloading");  // in flight: not dropped
  srv_.Release();
  ASSERT_TRUE(Eventually([&] { return Printing("busy"); }));
  Tick();
  t.join();
  EXPECT_EQ(Row("busy").State, "done");
}

TEST_F(RunnerTest, UnreadableTempDirIsLoggedAndRecoveryGoesOn) {
  fs::remove_all(tmp_);
  std::ofstream(tmp_) << "a file where the folder should be";
  ASSERT_FALSE(store_->PutJob({"r", "Office", 0, "received", "", {}}));
  runner_->Resume(ctx_);
  runner_->Wait();
  EXPECT_EQ(Logged("temp dir not swept").size(), 1u);
  EXPECT_EQ(Row("r").State, "error");

  // And a dispatch cannot use it.
  Run(Job("n", "doc", "body"));
  EXPECT_TRUE(Row("n").Message.starts_with("download failed: temp dir unavailable: "))
      << Row("n").Message;
}

}  // namespace
}  // namespace larkspire::jobs
