#include "printer/cups/cups_backend.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "jobs/runner.h"
#include "log/log.h"
#include "test_support/cups_fixture.h"
#include "test_support/eventually.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::cups {
namespace {

using namespace std::chrono_literals;
using testing::CupsServer;
using testing::Eventually;

TEST(MapPrinterState, Table) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    bool accepting;
    std::string word, detail;
  } cases[] = {
      {3, {"none"}, true, "online", ""},
      {4, {}, true, "online", ""},
      {3,
       {"toner-low-warning", "cups-waiting-for-job-completed"},
       true,
       "online",
       "toner-low, cups-waiting-for-job-completed"},
      {5, {"paused"}, true, "offline", "paused"},
      {5, {"none"}, true, "offline", "stopped"},
      {3, {"media-empty-error", "door-open-report"}, true, "offline", "media-empty, door-open"},
      {4, {"offline-report"}, true, "offline", "offline"},
      {3, {"none"}, false, "offline", "not accepting jobs"},
      {0, {}, true, "unknown", ""},
      {9, {"paused"}, true, "unknown", "paused"},
  };
  for (const auto& c : cases) {
    auto [word, detail] = MapPrinterState(c.state, c.reasons, c.accepting);
    EXPECT_EQ(word, c.word) << c.state;
    EXPECT_EQ(detail, c.detail) << c.state;
  }
}

TEST(MapJobState, Table) {
  struct Case {
    int state;
    std::string message;
    std::vector<std::string> reasons;
    JobStatus want;
  } cases[] = {
      {3, "", {"none"}, {"pending", ""}},
      {4, "", {"job-hold-until-specified"}, {"pending", "job-hold-until-specified"}},
      {5, "Printing page 1", {"job-printing"}, {"processing", "Printing page 1"}},
      {6, "", {"printer-stopped"}, {"processing", "printer-stopped"}},
      {7, "", {"job-canceled-by-user"}, {"aborted", "job-canceled-by-user"}},
      {8, "Filter failed", {}, {"aborted", "Filter failed"}},
      {8, "", {}, {"aborted", "aborted"}},
      {9, "Job completed.", {"job-completed-successfully"}, {"completed", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MapJobState(c.state, c.message, c.reasons), c.want) << c.state;
}

class CupsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = CupsServer::Shared(&why);
    if (!server_) LARKSPIRE_SKIP_OR_FAIL(why);
  }

  // Polls the job (a real spooler: its pace is not ours) until it ends.
  JobStatus waitForEnd(CupsBackend& backend, int64_t job) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    JobStatus last;
    while (!ctx.Done()) {
      auto st = backend.JobStatus(ctx, job);
      if (st.ok()) {
        last = st.value();
        if (last.State == kJobCompleted || last.State == kJobAborted) return last;
      }
      ctx.SleepFor(std::chrono::milliseconds(100));
    }
    return last;
  }

  // A document file holding `bytes`, as the job runner hands documents over.
  std::string document(std::string_view bytes) {
    const auto path = docs_.path() / HexToken(4);
    EXPECT_FALSE(WriteFileAtomic(path, bytes));
    return PathString(path);
  }

  // Whether a document of the raw queue's printer holds exactly these bytes.
  bool inRawSpool(const std::string& data) const {
    for (const auto& entry : std::filesystem::directory_iterator(server_->RawSpool())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got == data) return true;
    }
    return false;
  }

  const CupsServer* server_ = nullptr;
  TempDir docs_;
};

TEST_F(CupsBackendTest, ListsBothQueuesWithDefaultAndState) {
  CupsBackend backend;
  auto printers = backend.List(Context::Background());
  ASSERT_TRUE(printers.ok()) << printers.error().message();
  std::vector<std::string> names;
  for (const auto& p : printers.value()) {
    if (p.OSName != "IPP" && p.OSName != "Raw") continue;  // queues other tests add
    names.push_back(p.OSName);
    EXPECT_EQ(p.IsDefault, p.OSName == "IPP");
    EXPECT_EQ(p.State, "online") << p.OSName;
    EXPECT_EQ(p.StateDetail, "") << p.OSName;
    EXPECT_EQ(p.Description, p.OSName == "IPP" ? "Test IPP" : "Raw test queue");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"IPP", "Raw"}));

  auto state = backend.State(Context::Background(), "Raw");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state.value(), std::make_pair(std::string("online"), std::string()));
  EXPECT_FALSE(backend.State(Context::Background(), "Nope").ok());
}

// The default printer is the user's choice (LPDEST, else PRINTER unless it names "lp"),
// else the one the server marks, which follows lpadmin -d.
TEST_F(CupsBackendTest, DefaultIsTheUsersChoiceElseTheServers) {
  struct Env {
    const char* Name;
    std::optional<std::string> Saved;
    explicit Env(const char* name) : Name(name) {
      if (const char* v = std::getenv(name)) Saved = v;
    }
    void Set(const char* value) const { value ? setenv(Name, value, 1) : unsetenv(Name); }
    ~Env() { Set(Saved ? Saved->c_str() : nullptr); }
  } lpdest("LPDEST"), printer("PRINTER");
  CupsBackend backend;
  // The default among the two queues of the fixture, "" for none.
  auto chosen = [&] {
    auto printers = backend.List(Context::Background());
    if (!printers) return "error: " + printers.error().message();
    std::string names;
    for (const auto& p : *printers) {
      if (p.IsDefault) names += (names.empty() ? "" : " ") + p.OSName;
    }
    return names;
  };
  struct Case {
    const char* lpdest;
    const char* printer;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, "IPP"}, {"Raw", nullptr, "Raw"}, {nullptr, "Raw", "Raw"},
      {nullptr, "lp", "IPP"},    {"IPP", "Raw", "IPP"},   {"", "Raw", ""},
  };
  for (const auto& c : cases) {
    lpdest.Set(c.lpdest);
    printer.Set(c.printer);
    EXPECT_EQ(chosen(), c.want) << (c.lpdest ? c.lpdest : "-") << " "
                                << (c.printer ? c.printer : "-");
  }
  lpdest.Set(nullptr);
  printer.Set(nullptr);
  ASSERT_TRUE(server_->Lpadmin("-d Raw"));
  EXPECT_EQ(chosen(), "Raw");
  ASSERT_TRUE(server_->Lpadmin("-d IPP"));
  EXPECT_EQ(chosen(), "IPP");
}

TEST_F(CupsBackendTest, CapabilitiesOfTheIppEverywherePrinter) {
  CupsBackend backend;
  auto caps = backend.Capabilities(Context::Background(), "IPP");
  ASSERT_TRUE(caps.ok()) << caps.error().message();
  const auto& c = caps.value();
  std::string papers;
  for (const auto& [name, size] : c.Papers) papers += name + " ";
  ASSERT_TRUE(c.Papers.contains("A4")) << "papers: " << papers << "bins: " << c.Bins.size();
  EXPECT_EQ(c.Papers.at("A4"), (std::array<std::optional<int>, 2>{2100, 2970}));
  ASSERT_TRUE(c.Papers.contains("Letter"));
  EXPECT_EQ(c.Papers.at("Letter"), (std::array<std::optional<int>, 2>{2159, 2794}));
  EXPECT_TRUE(c.Duplex);  // ippeveprinter -2
  EXPECT_TRUE(c.Color);   // ippeveprinter -s 10,5: a colour speed
  EXPECT_GT(c.Copies, 1);
  EXPECT_FALSE(c.Nup.empty());
  EXPECT_FALSE(c.Dpis.empty());
  for (const auto& dpi : c.Dpis) EXPECT_NE(dpi.find('x'), std::string::npos) << dpi;
}

TEST_F(CupsBackendTest, RawBytesArriveUnchanged) {
  CupsBackend backend;
  // Several of the pieces in which documents are sent, and a last one cut short.
  std::string data = "raw " + HexToken(8) + std::string("\0\x01\xff\r\n\x1b%-12345X", 12);
  while (data.size() < 200 * 1024) data += HexToken(32);
  PrintRequest req{.Printer = "Raw", .JobName = "raw test"};
  auto job = backend.PrintRaw(Context::Background(), req, document(data));
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_GT(job.value(), 0);
  EXPECT_EQ(waitForEnd(backend, job.value()).State, kJobCompleted);
  EXPECT_TRUE(inRawSpool(data)) << "no document in " << server_->RawSpool()
                                << " holds the bytes sent";
}

// A job created held keeps its document in CUPS and does not print, while jobs sent after
// it do, until it is released.
TEST_F(CupsBackendTest, HeldJobPrintsOnlyOnceReleased) {
  CupsBackend backend;
  const Context ctx = Context::Background();
  const std::string name = "larkspire:" + HexToken(8);
  const std::string data = "held " + HexToken(8) + "\f";
  auto held =
      backend.PrintRaw(ctx, {.Printer = "Raw", .JobName = name, .Hold = true}, document(data));
  ASSERT_TRUE(held.ok()) << held.error().message();
  auto found = backend.FindJobs(ctx, "Raw", name);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found.value(), (std::vector<SpoolJob>{{held.value(), true, true}}));

  auto later =
      backend.PrintRaw(ctx, {.Printer = "Raw", .JobName = name + "-later"}, document("later\f"));
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(waitForEnd(backend, later.value()).State, kJobCompleted);
  EXPECT_EQ(backend.JobStatus(ctx, held.value()).value().State, kJobPending);
  EXPECT_FALSE(inRawSpool(data));

  ASSERT_FALSE(backend.ReleaseJob(ctx, "Raw", held.value()));
  EXPECT_EQ(waitForEnd(backend, held.value()).State, kJobCompleted);
  EXPECT_TRUE(inRawSpool(data));
  found = backend.FindJobs(ctx, "Raw", name);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found.value(), (std::vector<SpoolJob>{{held.value(), true, false}}));
  // A job no longer held, or one CUPS does not know, has nothing to release.
  EXPECT_FALSE(backend.ReleaseJob(ctx, "Raw", held.value()));
  EXPECT_FALSE(backend.ReleaseJob(ctx, "Raw", 999999));
}

// The job's attributes as the private cupsd keeps them.
std::map<std::string, std::string> jobAttributes(int64_t job) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::map<std::string, std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (!ippGetName(a)) continue;
    char value[1024];
    ippAttributeString(a, value, sizeof(value));
    out[ippGetName(a)] = value;
  }
  ippDelete(response);
  return out;
}

TEST_F(CupsBackendTest, PdfWithOptionsPrintsAndIgnoredOptionsAreLoggedOnce) {
  const std::string pdf = "/usr/share/cups/data/default-testpage.pdf";
  if (!std::filesystem::exists(pdf)) LARKSPIRE_SKIP_OR_FAIL(pdf << " (cups-filters) not installed");
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedDefault scoped(std::make_shared<log::Logger>(sink, log::Level::kDebug));

  CupsBackend backend;
  PrintRequest req{.Printer = "IPP", .JobName = "pdf test"};
  req.Options.Copies = 2;
  req.Options.Duplex = "long-edge";
  req.Options.Paper = "a4";
  req.Options.Color = false;
  req.Options.Pages = "1";
  req.Options.Rotate = 90;
  req.Options.FitToPage = true;
  req.Options.Bin = "no-such-tray";
  req.Options.Nup = 3;
  auto job = backend.PrintPDF(Context::Background(), req, pdf);
  ASSERT_TRUE(job.ok()) << job.error().message();

  auto attrs = jobAttributes(job.value());
  // On failure, the backend's log says what it made of the printer.
  std::string logged;
  for (const auto& line : sink->Lines()) logged += line + "\n";
  SCOPED_TRACE(logged);
  EXPECT_EQ(attrs["copies"], "2");
  EXPECT_EQ(attrs["sides"], "two-sided-long-edge");
  EXPECT_EQ(attrs["media"], "iso_a4_210x297mm");
  EXPECT_EQ(attrs["print-color-mode"], "monochrome");
  EXPECT_EQ(attrs["page-ranges"], "1-1");
  EXPECT_EQ(attrs["orientation-requested"], "landscape");
  EXPECT_EQ(attrs["print-scaling"], "fit");
  EXPECT_EQ(attrs["document-format"], "application/pdf");
  EXPECT_FALSE(attrs.contains("media-source"));
  EXPECT_FALSE(attrs.contains("number-up") && attrs["number-up"] == "3");

  std::vector<std::string> warnings;
  for (const auto& line : sink->Lines()) {
    if (line.find("print options ignored") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no-such-tray"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("pages per sheet 3"), std::string::npos) << warnings[0];

  auto end = waitForEnd(backend, job.value());
  EXPECT_EQ(end.State, kJobCompleted) << end.Message;
  EXPECT_FALSE(std::filesystem::is_empty(server_->IppSpool()))
      << "ippeveprinter received no document";
}

TEST_F(CupsBackendTest, MissingPrinterFailsBeforeSending) {
  CupsBackend backend;
  PrintRequest req{.Printer = "Nope"};
  auto raw = backend.PrintRaw(Context::Background(), req, document("x"));
  ASSERT_FALSE(raw.ok());
  EXPECT_NE(raw.error().message().find("printer \"Nope\" not found"), std::string::npos)
      << raw.error().message();
  auto pdf = backend.PrintPDF(Context::Background(), req, "/nonexistent.pdf");
  ASSERT_FALSE(pdf.ok());
  EXPECT_NE(pdf.error().message().find("printer \"Nope\" not found"), std::string::npos)
      << pdf.error().message();
  // Names differing only in case are other printers.
  req.Printer = "raw";
  EXPECT_FALSE(backend.PrintRaw(Context::Background(), req, document("x")).ok());
  // A document that is not there never makes a job.
  req.Printer = "Raw";
  auto gone = backend.PrintRaw(Context::Background(), req, PathString(docs_.path() / "gone"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("open ", 0), 0u) << gone.error().message();
}

// A listing from the scheduler at `server`: "listed", or the error. libcups keeps its
// server per thread, hence the thread.
std::string listOn(const std::string& server) {
  std::string message;
  std::thread([&] {
    cupsSetServer(server.c_str());
    CupsBackend backend;
    auto printers = backend.List(Context::Background());
    message = printers ? "listed" : printers.error().message();
    cupsSetServer(nullptr);
  }).join();
  return message;
}

// Without a scheduler, the error says where it was looked for instead of libcups's
// leftover errno text.
TEST(CupsBackendOffline, MissingSchedulerIsNamed) {
  TempDir dir;
  const std::string socket = PathString(dir.path() / "cups.sock");
  const std::string message = listOn(socket);
  EXPECT_EQ(
      message.rfind(
          Str("list CUPS printers: the CUPS scheduler at ", socket, " is not available ("), 0),
      0u)
      << message;
}

// A scheduler whose answer is too large, or no IPP message, fails the listing with what
// was wrong, after one request: the answer is not asked for again. One connection per
// case on a socket of the test's own.
TEST(CupsBackendOffline, OversizedOrMalformedAnswerFailsWithoutAskingAgain) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {std::string(8 * 1024 * 1024 + 1, 'x'), "answer is larger than 8388608 bytes"},
      {"\x02\x00\x00\x00not ipp", "answer is not a valid IPP message"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = PathString(dir.path() / "cups.sock");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    int requests = 0;
    std::thread server([&] {
      for (int conn; (conn = accept(listener, nullptr, nullptr)) >= 0; close(conn)) {
        requests++;
        // The answer goes at once; the request is taken in and dropped until the client
        // hangs up, so that it never finds the connection closed under its request.
        const std::string answer = Str("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n",
                                       "Content-Length: ", c.body.size(), "\r\n\r\n", c.body);
        for (size_t sent = 0; sent < answer.size();) {
          const ssize_t n = send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        char drop[4096];
        while (recv(conn, drop, sizeof(drop), 0) > 0) {
        }
      }
    });
    const std::string message = listOn(path);
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    EXPECT_EQ(message, "list CUPS printers: the CUPS scheduler's " + c.want);
    EXPECT_EQ(requests, 1) << c.want;
  }
}

TEST_F(CupsBackendTest, JobStatusOfUnknownIdsIsCompleted) {
  CupsBackend backend;
  for (int64_t id : {int64_t{0}, int64_t{-5}, int64_t{999999}}) {
    auto st = backend.JobStatus(Context::Background(), id);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st.value(), (JobStatus{kJobCompleted, ""})) << id;
  }
}

// What a restarted agent finds of the jobs it printed under one name: the finished one,
// and one its sender created but never sent a document for, until that is cancelled.
TEST_F(CupsBackendTest, FindsJobsByNameAndCancelsOneLeftHalfCreated) {
  CupsBackend backend;
  const Context ctx = Context::Background();
  const std::string name = "larkspire:" + HexToken(8);
  auto printed =
      backend.PrintRaw(ctx, {.Printer = "Raw", .JobName = name}, document("found again\f"));
  ASSERT_TRUE(printed.ok()) << printed.error().message();
  ASSERT_TRUE(
      backend.PrintRaw(ctx, {.Printer = "Raw", .JobName = name + "-other"}, document("x")).ok());
  EXPECT_EQ(waitForEnd(backend, printed.value()).State, kJobCompleted);
  const int half = cupsCreateJob(CUPS_HTTP_DEFAULT, "Raw", name.c_str(), 0, nullptr);
  ASSERT_GT(half, 0) << cupsLastErrorString();

  // CUPS holds a job created without its document until the document comes in.
  auto found = backend.FindJobs(ctx, "Raw", name);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found.value(), (std::vector<SpoolJob>{{printed.value(), true}, {half, false, true}}));
  auto elsewhere = backend.FindJobs(ctx, "IPP", name);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().message();
  EXPECT_EQ(elsewhere.value(), std::vector<SpoolJob>{});

  ASSERT_FALSE(backend.CancelJob(ctx, "Raw", half));
  EXPECT_EQ(backend.JobStatus(ctx, half).value().State, kJobAborted);
  // Cancelled, it is still a job that never had its document; cancelling again, or
  // cancelling a finished job, changes nothing and says that the job had ended.
  found = backend.FindJobs(ctx, "Raw", name);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found.value(), (std::vector<SpoolJob>{{printed.value(), true}, {half, false}}));
  for (int64_t ended : {int64_t{half}, printed.value()}) {
    Error err = backend.CancelJob(ctx, "Raw", ended);
    EXPECT_TRUE(err.Is(ErrJobEnded())) << ended << ": " << (err ? err.message() : "cancelled");
  }
  EXPECT_EQ(backend.JobStatus(ctx, half).value().State, kJobAborted);
  EXPECT_EQ(backend.JobStatus(ctx, printed.value()).value().State, kJobCompleted);

  EXPECT_FALSE(backend.FindJobs(ctx, "Nope", name).ok());
  Error unknown = backend.CancelJob(ctx, "Raw", 999999);
  EXPECT_TRUE(unknown && !unknown.Is(ErrJobEnded()));
}

// The frames the runner sends, as "printing #12".
class Frames : public jobs::Sender {
 public:
  Error SendAck(const protocol::JobAck&) override { return {}; }
  Error SendState(const protocol::JobState& s) override {
    std::lock_guard lock(mu_);
    sent_.push_back(Str(s.State, " #", s.OSJobID));
    return {};
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

// The whole HTTP request that sends `document` as job `job`'s only document, as the
// backend's own Send-Document would.
std::string sendDocumentRequest(const std::string& printer, int job, const std::string& document) {
  ipp_t* ipp = ippNewRequest(IPP_OP_SEND_DOCUMENT);
  const std::string uri = "ipp://localhost/printers/" + printer;
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               CUPS_FORMAT_RAW);
  ippAddBoolean(ipp, IPP_TAG_OPERATION, "last-document", 1);
  std::string body;
  auto append = [](void* out, ipp_uchar_t* data, size_t n) -> ssize_t {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  };
  const ipp_state_t written = ippWriteIO(&body, append, 1, nullptr, ipp);
  ippDelete(ipp);
  if (written != IPP_STATE_DATA) return "";
  body += document;
  return Str("POST /printers/", printer, " HTTP/1.1\r\nHost: localhost\r\n",
             "Content-Type: application/ipp\r\nContent-Length: ", body.size(), "\r\n\r\n", body);
}

int connectTo(const std::string& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class CupsRecoveryTest : public CupsBackendTest {
 protected:
  void SetUp() override {
    CupsBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = store::Store::Open(dir_.path() / "agent.db", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    std::filesystem::create_directories(dir_.path() / "tmp");
  }

  store::JobEntry Row(const std::string& id) {
    auto row = store_->GetJob(id);
    return row ? *row : store::JobEntry{};
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  CupsBackend backend_;
  Frames frames_;
};

// The sender wrote the request in whole and was killed before it read the answer: the
// kernel closed its socket and CUPS reads on. Either recovery finds the document in
// already, or CUPS is still taking it in when recovery first looks.
TEST_F(CupsRecoveryTest, JobWhoseSenderDiedAfterItsDocumentCountsAsPrinted) {
  for (const bool in_when_found : {true, false}) {
    SCOPED_TRACE(in_when_found ? "document in when found" : "document coming in when found");
    const std::string id = "killed-" + HexToken(6);
    const std::string name = jobs::SpoolJobName(id);
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, "Raw", name.c_str(), 0, nullptr);
    ASSERT_GT(job, 0) << cupsLastErrorString();
    ASSERT_FALSE(store_->PutJob({id, "Raw", 0, "received", "", {}, 1}));
    const std::string request = sendDocumentRequest("Raw", job, "written in whole " + id + "\f");
    ASSERT_FALSE(request.empty());
    // Held back until recovery has looked: the last bytes the dead sender had written.
    const size_t held_back = in_when_found ? 0 : 8;
    const int fd = connectTo(server_->Server());
    ASSERT_GE(fd, 0) << server_->Server();
    ASSERT_TRUE(writeAll(fd, std::string_view(request).substr(0, request.size() - held_back)));
    if (held_back == 0) close(fd);

    auto [ctx, stop] = WithCancel(Context::Background());
    jobs::Runner runner({.store = store_.get(),
                         .backend = &backend_,
                         .sender = &frames_,
                         .tmp_dir = dir_.path() / "tmp",
                         .clock = &clock_});
    // Ends the runner's tasks before it joins them, on every way out of this pass.
    const std::shared_ptr<void> stop_first(nullptr, [&](void*) { stop(); });
    runner.Resume(ctx);
    if (held_back > 0) {
      // Found without its document: recovery waits for it instead of cancelling it.
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      EXPECT_EQ(Row(id).State, "received");
      ASSERT_TRUE(writeAll(fd, std::string_view(request).substr(request.size() - held_back)));
      close(fd);
    }
    // CUPS's pace is not ours: the clock moves on once CUPS holds the document.
    ASSERT_TRUE(Eventually(
        [&] {
          auto found = backend_.FindJobs(Context::Background(), "Raw", name);
          return found && found->size() == 1 && found->front().Complete;
        },
        30s));
    ASSERT_TRUE(Eventually(
        [&] {
          if (Row(id).State != "received") return true;
          clock_.AdvanceToNextWake(10ms);
          return false;
        },
        30s));
    stop();
    runner.Wait();

    // Taken up as printed, and maybe already followed to its end.
    EXPECT_TRUE(Row(id).State == "printing" || Row(id).State == "done") << Row(id).State;
    EXPECT_EQ(Row(id).OSJobID, job);
    const std::vector<std::string> sent = frames_.Sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), Str("printing #", job)), sent.end());
    EXPECT_EQ(waitForEnd(backend_, job).State, kJobCompleted);
    ASSERT_FALSE(store_->DeleteJob(id));  // so that the next start leaves it alone
  }
}

TEST_F(CupsBackendTest, WatchReportsAddedAndRemovedQueues) {
  FakeClock clock;
  CupsBackend backend(clock);
  backend.PollEvery = std::chrono::seconds(1);
  backend.Notifications = nullptr;  // the polling watch
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = backend.Watch(ctx);
  auto [wait, stop_wait] = WithTimeout(Context::Background(), std::chrono::seconds(30));

  auto poll = [&] {
    EXPECT_TRUE(clock.AdvanceToNextWake());
    return stream->Pop(wait);
  };
  auto first = poll();
  ASSERT_TRUE(first.has_value());
  std::vector<std::string> names;
  for (const auto& p : first->Printers) names.push_back(p.OSName);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "IPP") &&
              std::count(names.begin(), names.end(), "Raw"));
  EXPECT_TRUE(first->Removed.empty());

  ASSERT_TRUE(server_->Lpadmin("-p Watched -v file:///dev/null -E -D Watched"));
  auto added = poll();
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->Printers.size(), 1u);
  EXPECT_EQ(added->Printers[0].OSName, "Watched");
  EXPECT_TRUE(added->Removed.empty());

  ASSERT_TRUE(server_->Lpadmin("-x Watched"));
  auto removed = poll();
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->Printers.empty());
  EXPECT_EQ(removed->Removed, (std::vector<std::string>{"Watched"}));

  cancel();
  EXPECT_FALSE(stream->Pop(wait).has_value());  // closed with its context
}

}  // namespace
}  // namespace larkspire::printer::cups
