/*
 * Tests App by feeding it JSON frames as the socket would, and by running it on its own thread
 * against fakes. FakeSocket records what App sends and plays scripted connection and Run results,
 * FakeBackend supplies printers and failures, and FakeClock lets a test step through App's timed
 * waits. Each AppTest gets a fresh temporary directory with a real ledger. Make rebuilds App, its
 * socket, runner and sign-in client, so a test can swap the origin or options midway. Assertions
 * read the ledger, the frames the socket sent and the JSON log lines captured by an in-memory
 * sink.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/local_agent.h"
#include "app/osinfo.h"
#include "base/file.h"
#include "base/task_group.h"
#include "base/text.h"
#include "localui/server.h"
#include "test_support/eventually.h"
#include "test_support/fake_backend.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The socket as App sees it: records frames, and runs as a test scripts it.
class FakeSocket : public Socket {
 public:
  // Tests set connected to decide whether App treats the link as up.
  bool Connected() const override { return connected.load(); }
  void Drain() override { ++drains; }
  // Counts the call and fires started first, then either returns the scripted run_result at once
  // or blocks until the context ends, so a test can tell when App reached the socket.
  Error Run(const Context& ctx, ws::Handler&) override {
    ++runs;
    started.Fire();
    if (run_result) return run_result;
    ctx.Wait();
    return ctx.Err();
  }
  // A set send_error is returned without recording the frame, which simulates a refused send.
  Error SendFrame(std::string type, std::string frame) override {
    std::lock_guard lock(mu);
    if (send_error) return send_error;
    sent.emplace_back(std::move(type), std::move(frame));
    return {};
  }
  // Types and Payload copy under mu, because App's thread may send while the test reads.
  std::vector<std::string> Types() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [t, f] : sent) out.push_back(t);
    return out;
  }
  json Payload(size_t i) {
    std::lock_guard lock(mu);
    // Parses the stored frame and returns its "d" member; at throws if fewer than i + 1 frames
    // were sent.
    return json::parse(sent.at(i).second)["d"];
  }

  std::atomic<bool> connected = false;
  std::atomic<int> drains = 0, runs = 0;
  Signal started;
  Error run_result;  // set before Run starts
  std::mutex mu;
  Error send_error;
  std::vector<std::pair<std::string, std::string>> sent;
};

// An App over fakes: the fake socket, backend and clock, a real ledger and runner.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ledger lives in the test's own directory and runs on the fake clock, so each test starts
    // empty.
    auto ledger = store::Store::Open(dir_.path() / "agent.db", clock_);
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(*ledger);
    Make();
  }
  // origin and adjust let a test rebuild App with another service address or extra options; app_
  // is reset first so the old App is gone before the socket and runner it was given are replaced.
  void Make(std::string origin = "https://api.example.com/",
            const std::function<void(AppOptions&)>& adjust = {}) {
    app_.reset();
    auto http = netx::Client::New({});
    ASSERT_TRUE(http);
    socket_ = std::make_unique<FakeSocket>();
    // The runner sends through the same FakeSocket as App, so job frames land in sent too.
    runner_ = std::make_unique<jobs::Runner>(jobs::RunnerOptions{.store = ledger_.get(),
                                                                 .backend = &backend_,
                                                                 .sender = socket_.get(),
                                                                 .http = *http,
                                                                 .tmp_dir = dir_.path(),
                                                                 .clock = &clock_});
    signin_ = std::make_unique<signin::Client>(origin, *http, &clock_);
    cfg_ = {PathString(dir_.path()), origin, 38457, "", "debug"};
    AppOptions options{.cfg = cfg_,
                       .store = ledger_.get(),
                       .backend = &backend_,
                       .version = "0.3.3",
                       .socket = socket_.get(),
                       .runner = runner_.get(),
                       .inventory = &inventory_,
                       .signin = signin_.get(),
                       .system = &system_,
                       .clock = &clock_};
    if (adjust) adjust(options);
    app_ = std::make_unique<App>(std::move(options));
  }
  // Writes credentials for computer c1 with token tok directly into the ledger, bypassing the
  // sign-in flow; an empty Error means success.
  void SignIn() { ASSERT_FALSE(ledger_->SetCredentials({"c1", "tok", "Acme"})); }
  void Frame(const std::string& type, const std::string& payload) {
    // Hands one frame straight to App's handler with a fixed id, as if the socket had received it.
    app_->Handle(Context::Background(), {type, "id", payload});
  }
  std::vector<json> Logs() {
    std::vector<json> out;
    // Each captured line is one JSON object, so fields such as msg and level can be compared.
    for (auto& l : logs_->Lines()) out.push_back(json::parse(l));
    return out;
  }
  bool Logged(const std::string& msg) {
    for (auto& l : Logs()) {
      if (l["msg"] == msg) return true;
    }
    return false;
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<store::Store> ledger_;
  printer::FakeBackend backend_;
  jobs::TestPages pages_{{.backend = &backend_, .tmp_dir = dir_.path()}};
  config::Config cfg_;
  Inventory inventory_{{.backend = &backend_, .clock = &clock_}};
  System system_{&clock_};
  std::unique_ptr<FakeSocket> socket_;
  std::unique_ptr<jobs::Runner> runner_;
  std::unique_ptr<signin::Client> signin_;
  std::unique_ptr<App> app_;
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  // Declared after logs_ so the sink exists when it is installed; for the test's lifetime, every
  // log line at debug level and above lands in logs_.
  log::ScopedDefault scoped_{std::make_shared<log::Logger>(logs_, log::Level::kDebug)};
};

// socketURL maps http to ws and https to wss, collapses trailing slashes and appends /agent/v1.
// Error cases compare only a prefix, so the parser's detail after "not a valid URL: " may vary.
TEST(SocketURL, Forms) {
  const struct {
    const char* origin;
    const char* want;
  } cases[] = {
      {"https://api.example.com/", "wss://api.example.com/agent/v1"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/agent/v1"},
      {"https://example.com/api//", "wss://example.com/api/agent/v1"},
      {"ftp://example.com",
       "error: api_origin must start with http:// or https://, got \"ftp://example.com\""},
      {"https://[::1", "error: api_origin is not a valid URL: "},
  };
  for (const auto& [origin, want] : cases) {
    auto url = App::socketURL(origin);
    const std::string got = url ? *url : "error: " + url.error().message();
    EXPECT_EQ(got.substr(0, std::string(want).size()), want) << origin;
  }
}

// A printer listed twice keeps only its later entry, a printer without customPapers gets none, and
// an empty list clears everything, so each printer.config replaces the settings rather than
// merging into them.
TEST_F(AppTest, PrinterConfigReplacesSettingsAsAWhole) {
  Frame("printer.config",
        R"({"printers":[{"osName":"P","customPapers":[{"name":"Old","width":1,"height":2}]},
                        {"osName":"P","customPapers":[{"name":"Label","width":500,"height":300}]},
                        {"osName":"Q"}]})");
  auto papers = inventory_.customPapers("P");
  ASSERT_EQ(papers.size(), 1u);
  EXPECT_EQ(papers[0].Name, "Label");
  EXPECT_TRUE(inventory_.customPapers("Q").empty());
  EXPECT_TRUE(inventory_.customPapers("absent").empty());
  Frame("printer.config", R"({"printers":[]})");
  EXPECT_TRUE(inventory_.customPapers("P").empty());
}

// Numbers where strings or arrays are expected make each known frame type fail to decode and get
// logged; an unknown type is logged at debug level and ignored.
TEST_F(AppTest, BadPayloadsAreLoggedAndDropped) {
  const struct {
    const char* type;
    const char* text;
  } cases[] = {
      {"hello.ok", "bad hello.ok frame"},         {"job.cancel", "bad job.cancel frame"},
      {"agent.update", "bad agent.update frame"}, {"job.dispatch", "bad job.dispatch frame"},
      {"token.rotate", "bad token.rotate frame"}, {"printer.config", "bad printer.config frame"}};
  for (const auto& [type, text] : cases) {
    Frame(type, R"({"printers":7,"jobId":7,"version":7,"token":7,"organizationName":7,"id":7})");
    EXPECT_TRUE(Logged(text)) << type;
  }
  Frame("something.new", "{}");
  auto last = Logs().back();
  EXPECT_EQ(last["msg"], "ignored frame");
  EXPECT_EQ(last["type"], "something.new");
  EXPECT_EQ(last["level"], "DEBUG");
}

// The second hello.ok changes only the organization name and keeps the token; on_hello_ok runs
// once, on the rebuilt App only.
TEST_F(AppTest, HelloOKStoresANewOrganizationName) {
  SignIn();
  Frame("hello.ok", R"({"computerId":"c1","organizationName":"Acme"})");
  EXPECT_EQ(ledger_->Credentials()->OrganizationName, "Acme");
  int called = 0;
  Make("https://api.example.com/", [&](AppOptions& o) { o.on_hello_ok = [&] { ++called; }; });
  Frame("hello.ok", R"({"organizationName":"Acme Europe"})");
  EXPECT_EQ(ledger_->Credentials()->OrganizationName, "Acme Europe");
  EXPECT_EQ(ledger_->Credentials()->AgentToken, "tok");
  EXPECT_EQ(called, 1);
}

TEST_F(AppTest, TokenRotationStoresFirstThenTellsTheService) {
  Frame("token.rotate", R"({"tokenId":"t2","token":"new"})");  // signed out: nothing
  EXPECT_TRUE(socket_->Types().empty());
  EXPECT_FALSE(ledger_->Credentials());

  SignIn();
  Frame("token.rotate", R"({"tokenId":"t2","token":"new"})");
  EXPECT_EQ(ledger_->Credentials()->AgentToken, "new");
  ASSERT_EQ(socket_->Types(), std::vector<std::string>{"token.rotated"});
  EXPECT_EQ(socket_->Payload(0)["tokenId"], "t2");
  EXPECT_TRUE(Logged("agent token rotated"));

  socket_->send_error = Error::New("send buffer full");
  Frame("token.rotate", R"({"tokenId":"t3","token":"newer"})");
  EXPECT_EQ(ledger_->Credentials()->AgentToken, "newer");
  EXPECT_TRUE(Logged("token.rotated not sent"));
}

// Without an updates callback the request is only logged; with one, the callback receives the
// decoded request and the log says a check follows.
TEST_F(AppTest, UpdateRequests) {
  Frame("agent.update", R"({"version":"0.4.0","manifestUrl":"https://u/m","force":true})");
  EXPECT_TRUE(Logged("agent update available, but updates are disabled in this build"));
  std::vector<protocol::AgentUpdate> got;
  Make("https://api.example.com/", [&](AppOptions& o) {
    o.updates = [&](const protocol::AgentUpdate& u) { got.push_back(u); };
  });
  Frame("agent.update", R"({"version":"0.4.0","manifestUrl":"https://u/m","force":true})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Force);
  EXPECT_EQ(Logs().back()["msg"], "agent update available, checking");
}

// Builds a ledger entry with id job-NNNN and a time i seconds after SystemTime's zero, so a higher
// i is newer.
store::JobEntry Job(int i, std::string state) {
  char id[16];
  std::snprintf(id, sizeof id, "job-%04d", i);
  return {id, "P", 0, std::move(state), "", SystemTime{} + std::chrono::seconds(i)};
}

// With 1202 jobs, the 1000 kept are job-1199 down to job-0200, newest first, so downloading
// job-5000 and cancelled job-5001 fall outside the cut. With 802 jobs, received and error
// included, all come back in ledger order.
TEST(Reportable, KeepsTheStatesTheServiceMustLearnAndCutsToTheNewest) {
  std::vector<store::JobEntry> jobs;
  for (int i = 0; i < 1200; ++i) jobs.push_back(Job(i, i % 2 ? "done" : "printing"));
  jobs.push_back(Job(5000, "downloading"));
  jobs.push_back(Job(5001, "cancelled"));
  auto cut = App::reportable(jobs, 1000);
  ASSERT_EQ(cut.size(), 1000u);
  EXPECT_EQ(cut.front().JobID, "job-1199");  // newest first once cut
  EXPECT_EQ(cut.back().JobID, "job-0200");

  jobs.resize(800);
  jobs.push_back(Job(900, "received"));
  jobs.push_back(Job(901, "error"));
  auto all = App::reportable(jobs, 1000);
  ASSERT_EQ(all.size(), 802u);
  EXPECT_EQ(all.front().JobID, "job-0000");  // ledger order when not cut
  EXPECT_EQ(all.back().JobID, "job-0901");
}

printer::Printer Named(std::string name) {
  printer::Printer p;
  p.OSName = std::move(name);
  p.State = "online";
  return p;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A 256-byte name and an empty name drop their printers, while 255 bytes passes. 128 four-byte
// characters also fail, and are logged with length 256, which matches counting UTF-16 units. The
// description is cut to 1000 bytes and the state detail to 1000 UTF-16 units.
TEST_F(AppTest, ToInfoAppliesTheServiceLimits) {
  const std::string astral = "\xF0\x9F\x98\x80";
  std::vector<printer::Printer> printers = {Named(std::string(256, 'n')),
                                            Named(std::string(255, 'k')),
                                            Named(Repeat(astral, 128)), Named("")};
  printers[1].Description = std::string(1500, 'd');
  printers[1].StateDetail = Repeat(astral, 600);
  auto info = Inventory::toInfo(printers);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Description.size(), 1000u);
  EXPECT_EQ(UTF16Len(info[0].StateDetail), 1000u);
  EXPECT_EQ(info[0].Capabilities.Nup, std::vector<int>{1});  // normalized
  std::vector<int64_t> lengths;
  for (auto& l : Logs()) {
    if (l["msg"] == "printer left out, its name is longer than Larkspire accepts") {
      lengths.push_back(l["length"].get<int64_t>());
    }
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{256, 256, 0}));

  std::vector<printer::Printer> many;
  for (int i = 0; i < 600; ++i) many.push_back(Named("p" + std::to_string(i)));
  // Only 500 of the 600 are kept, and one summary log line carries the total.
  EXPECT_EQ(Inventory::toInfo(many).size(), 500u);
  EXPECT_EQ(Logs().back()["msg"], "printers left out, Larkspire accepts at most 500");
  EXPECT_EQ(Logs().back()["total"], 600);
}

// A change carries upserts and removed names: B is updated in place, A is removed, and the new D
// is appended after C.
TEST_F(AppTest, ApplyChangeKeepsOrderAndAppendsNewPrinters) {
  inventory_.applyChange({Named("A"), Named("B"), Named("C")}, {});
  auto b = Named("B");
  b.State = "offline";
  inventory_.applyChange({b, Named("D")}, {"A"});
  auto views = app_->Printers();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].OSName, "B");
  EXPECT_EQ(views[0].State, "offline");
  EXPECT_EQ(views[1].OSName, "C");
  EXPECT_EQ(views[2].OSName, "D");
}

// Driver papers A4 and Letter come first, then custom papers not already named, so the custom A4
// is not repeated. Q, with no settings, gets a disabled default with an empty but present custom
// paper list.
TEST_F(AppTest, PrinterViewsMergeDriverAndCustomPapers) {
  auto p = Named("P");
  p.Capabilities.Papers["Letter"] = {2159, 2794};
  p.Capabilities.Papers["A4"] = {2100, 2970};
  inventory_.applyChange({p, Named("Q")}, {});
  Frame(
      "printer.config",
      R"({"printers":[{"osName":"P","enabled":true,"customPapers":[{"name":"Label","width":1,"height":1},{"name":"A4","width":1,"height":1}]}]})");
  auto views = app_->Printers();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Papers, (std::vector<std::string>{"A4", "Letter", "Label"}));
  EXPECT_TRUE(views[0].Setting.Enabled);
  EXPECT_EQ(views[1].Setting.OSName, "Q");
  EXPECT_FALSE(views[1].Setting.Enabled);
  ASSERT_TRUE(views[1].Setting.CustomPapers);
  EXPECT_TRUE(views[1].Setting.CustomPapers->empty());
}

// While disconnected, the update fails with a message for the user and nothing is sent; once
// connected, it goes out as one printer.update frame.
TEST_F(AppTest, UpdatePrinterNeedsAConnection) {
  Error err = app_->UpdatePrinter({.OSName = "P", .Enabled = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "not connected to Larkspire, try again once connected");
  socket_->connected = true;
  EXPECT_FALSE(app_->UpdatePrinter({.OSName = "P", .Enabled = true}));
  EXPECT_EQ(socket_->Types(), std::vector<std::string>{"printer.update"});
}

// Of the two ledger jobs only job-0001, the done one, is expected in hello; the Arch check expects
// an amd64 build. Hello wraps the record in a frame whose t is hello.
TEST_F(AppTest, HelloCarriesFactsPrintersAndRecentJobs) {
  inventory_.applyChange({Named("P")}, {});
  ASSERT_FALSE(ledger_->PutJob(Job(1, "done")));
  ASSERT_FALSE(ledger_->PutJob(Job(2, "downloading")));
  auto hello = app_->HelloRecord();
  EXPECT_EQ(hello.Protocol, 1);
  EXPECT_EQ(hello.AgentVersion, "0.3.3");
  EXPECT_EQ(hello.Arch, "amd64");
  EXPECT_FALSE(hello.Hostname.empty());
  ASSERT_EQ(hello.Printers.size(), 1u);
  ASSERT_EQ(hello.Jobs.size(), 1u);
  EXPECT_EQ(hello.Jobs[0].JobID, "job-0001");
  auto frame = app_->Hello();
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::parse(*frame)["t"], "hello");
}

TEST(OSInfo, ProtectedIDIsTheHMACOfTheAppWord) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  EXPECT_EQ(protectedID("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The machine key may be unavailable on some hosts, so that half is skipped rather than failed;
  // the result is 64 hex characters.
  auto key = machineKey();
  if (!key) GTEST_SKIP() << "no machine id here: " << key.error().message();
  EXPECT_EQ(protectedID(*key, "larkspire").size(), 64u);
}

// Runs the App on its own thread until the test ends it.
class RunningApp {
 public:
  // thread_ is declared last, so ctx_ is built before the thread starts using it.
  explicit RunningApp(App* app) : thread_([this, app] { app->Run(ctx_); }) {}
  ~RunningApp() { Stop(); }
  // Cancelling the context is what makes App::Run return; joinable guards the join, so a second
  // Stop, as from the destructor, does not join again.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::pair<Context, CancelFunc> scope_ = WithCancel(Context::Background());
  Context ctx_ = scope_.first;
  CancelFunc cancel_ = scope_.second;
  std::thread thread_;
};

// Three failed listings must be retried after 1 s, 2 s and 4 s of fake time, and the socket must
// not run before a listing succeeds. After the stop, the log starts with agent starting and ends
// with agent stopped.
TEST_F(AppTest, ListingRetriesThenTheSocketConnectsAndShutdownLogsStoppedLast) {
  SignIn();
  backend_.SetPrinters({Named("P")});
  backend_.FailNext(printer::FakeBackend::Op::kList, Error::New("spooler down"), 3);
  RunningApp running(app_.get());
  // Three waits of 1 s, 2 s and 4 s (the prune loop's 24 h wait is not due).
  for (Duration want : {1s, 2s, 4s}) {
    ASSERT_TRUE(clock_.WaitForSleepers(2));  // the listing retry and the prune loop
    EXPECT_EQ(socket_->runs, 0);             // never before the first listing
    const SteadyTime before = clock_.Monotonic();
    // The monotonic jump measures the retry delay, because the prune loop's wait falls later.
    ASSERT_TRUE(clock_.AdvanceToNextWake());
    EXPECT_EQ(clock_.Monotonic() - before, want);
  }
  ASSERT_TRUE(socket_->started.Wait(Context::Background()));
  running.Stop();

  auto log = Logs();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front()["msg"], "agent starting");
  EXPECT_EQ(log.back()["msg"], "agent stopped");
  std::vector<std::string> retry;
  for (auto& l : log) {
    if (l["msg"] == "printers not listed, Larkspire stays disconnected until they are, retrying") {
      retry.push_back(l["retry_in"]);
    }
  }
  EXPECT_EQ(retry, (std::vector<std::string>{"1s", "2s", "4s"}));
}

// While signed out, printers are listed and changes applied locally, but the socket never runs and
// nothing is sent.
TEST_F(AppTest, WithoutCredentialsTheSocketStaysDownAndChangesAreNotSent) {
  RunningApp running(app_.get());
  ASSERT_TRUE(testing::Eventually([&] { return Logged("printers listed"); }));
  // Pushes repeatedly because the watch starts some time after the listing is logged, and an
  // earlier push may be missed; at most 2000 tries, 1 ms apart.
  for (int i = 0; i < 2000 && app_->Printers().empty(); ++i) {
    backend_.PushChange({{Named("New")}, {}});  // until the watch has started
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(app_->Printers().size(), 1u);
  running.Stop();
  EXPECT_EQ(socket_->runs, 0);
  EXPECT_TRUE(socket_->Types().empty());
  EXPECT_TRUE(Logged("not signed in, open the local UI to sign in"));
}

// Once the socket has started, a backend change goes out as a printers frame with upsert and
// removed lists.
TEST_F(AppTest, ChangesAreForwardedWhenSignedIn) {
  SignIn();
  backend_.SetPrinters({Named("A"), Named("B")});
  RunningApp running(app_.get());
  ASSERT_TRUE(socket_->started.Wait(Context::Background()));
  // The watch starts just after the listing; push until the change is picked up.
  for (int i = 0; i < 2000 && socket_->Types().empty(); ++i) {
    backend_.PushChange({{Named("B")}, {"A"}});
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(socket_->Types().empty());
  EXPECT_EQ(socket_->Types()[0], "printers");
  EXPECT_EQ(socket_->Payload(0)["upsert"][0]["osName"], "B");
  EXPECT_EQ(socket_->Payload(0)["removed"], json::array({"A"}));
}

// A socket run that ends with the token-rejected error clears the credentials, sets the sign-in
// page error and drains the socket, and the socket is not run again.
TEST_F(AppTest, TokenRejectionSignsOutOnceWithThePageText) {
  SignIn();
  socket_->run_result = ws::ErrTokenRejected();
  RunningApp running(app_.get());
  ASSERT_TRUE(socket_->started.Wait(Context::Background()));
  EXPECT_TRUE(testing::Eventually([&] { return !ledger_->Credentials(); }));
  EXPECT_EQ(app_->signInState().error,
            "Larkspire no longer accepts this computer's token. Sign in again.");
  EXPECT_GE(socket_->drains, 1);
  running.Stop();
  EXPECT_EQ(socket_->runs, 1);
}

// The service's sign-in endpoints, answering at once.
class SignInService {
 public:
  // Answers the device-code request at once with interval 1, answers token polls with
  // authorization_pending until approved, and registers only callers holding the bearer token at.
  SignInService() {
    srv_.server().Post("/auth/device/code", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://x/device","interval":1})",
          "application/json");
    });
    srv_.server().Post(
        "/auth/device/token", [this](const httplib::Request&, httplib::Response& res) {
          if (approved) {
            res.set_content(R"({"access_token":"at"})", "application/json");
          } else {
            res.status = 400;
            res.set_content(R"({"error":"authorization_pending"})", "application/json");
          }
        });
    srv_.server().Post(
        "/agent/v1/register", [](const httplib::Request& req, httplib::Response& res) {
          res.status = req.get_header_value("Authorization") == "Bearer at" ? 201 : 401;
          res.set_content(R"({"computerId":"c9","agentToken":"t9","organizationName":"Acme"})",
                          "application/json");
        });
  }
  std::string origin() const { return srv_.origin(); }
  std::atomic<bool> approved = false;

 private:
  testing::LoopbackServer srv_;
};

// The full device flow: StartSignIn returns a user code, a second start is refused, one poll is
// pending before approval, and after approval the fake clock is stepped until sign-in ends. The
// credentials then hold computer c9 and the socket starts.
TEST_F(AppTest, SignInStoresCredentialsAndStartsTheSocket) {
  SignInService svc;
  Make(svc.origin());
  backend_.SetPrinters({Named("P")});
  RunningApp running(app_.get());
  ASSERT_FALSE(app_->StartSignIn());
  auto state = app_->signInState();
  EXPECT_TRUE(state.signing_in);
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->UserCode, "ABCD-EFGH");
  EXPECT_EQ(app_->StartSignIn().message(), "sign-in already in progress");
  // Step through the polls only: the prune loop's daily wait is the other sleeper.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  ASSERT_TRUE(clock_.AdvanceToNextWake());  // one pending poll
  svc.approved = true;
  // The 10 ms limit lets the loop re-check signing_in instead of blocking while no poll is asleep.
  while (app_->signInState().signing_in) {
    if (clock_.WaitForSleepers(2, 10ms)) clock_.AdvanceToNextWake();
  }
  ASSERT_TRUE(socket_->started.Wait(Context::Background()));
  EXPECT_EQ(ledger_->Credentials()->ComputerID, "c9");
  EXPECT_FALSE(app_->signInState().signing_in);
  EXPECT_EQ(app_->StartSignIn().message(), "already signed in");
}

// Signing out while the poll waits ends sign-in with no error on the page and no sign-in failed
// log.
TEST_F(AppTest, SignOutDuringApprovalEndsTheSignInQuietly) {
  SignInService svc;
  Make(svc.origin());
  RunningApp running(app_.get());
  ASSERT_FALSE(app_->StartSignIn());
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the poll wait (and the prune loop)
  ASSERT_FALSE(app_->SignOut());
  testing::Eventually([&] { return !app_->signInState().signing_in; });
  auto state = app_->signInState();
  EXPECT_FALSE(state.signing_in);
  EXPECT_EQ(state.error, "");
  EXPECT_FALSE(ledger_->Credentials());
  EXPECT_FALSE(Logged("sign-in failed"));
}

// When the device code request fails, StartSignIn returns that error and the page state shows the
// same text, with sign-in not in progress.
TEST_F(AppTest, FailedSignInIsShownOnThePage) {
  Make("http://127.0.0.1:1");
  RunningApp running(app_.get());
  Error err = app_->StartSignIn();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("device code request: ", 0), 0u);
  EXPECT_EQ(app_->signInState().error, err.message());
  EXPECT_FALSE(app_->signInState().signing_in);
}

// The agent core behind the local page: its status, and a printer change sent through a
// real local server reaching the socket as a printer.update frame.
TEST_F(AppTest, LocalStatus) {
  // Before sign-in the status has no computer id. After SignIn, with the socket marked connected,
  // it reports the ledger's id and organization and no pending user code.
  LocalAgent local(app_.get(), &pages_);
  auto st = local.Status();
  EXPECT_FALSE(st.SignedIn);
  EXPECT_EQ(st.Version, "0.3.3");
  EXPECT_EQ(st.ComputerID, "");
  EXPECT_EQ(st.Notices, localui::PlatformNotices());

  SignIn();
  socket_->connected = true;
  st = local.Status();
  EXPECT_TRUE(st.SignedIn);
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ComputerID, "c1");
  EXPECT_EQ(st.Organization, "Acme");
  EXPECT_EQ(st.UserCode, "");
}

// A test page goes only to a printer the agent lists, and never into the ledger.
TEST_F(AppTest, LocalTestPage) {
  LocalAgent local(app_.get(), &pages_);
  // An unknown printer is a NotFound error and has no test page state.
  Error unknown = local.StartTestPage("Nowhere");
  EXPECT_TRUE(unknown.Is(errors::NotFound()));
  EXPECT_EQ(unknown.message(), R"(printer "Nowhere" not found)");
  EXPECT_FALSE(local.TestPage("Nowhere"));

  inventory_.applyChange({Named("P")}, {});
  ASSERT_FALSE(local.StartTestPage("P"));
  // Waits for the test page to finish, so that the backend submission can be checked.
  pages_.Wait();
  ASSERT_EQ(backend_.Submissions().size(), 1u);
  EXPECT_EQ(backend_.Submissions()[0].Request.Printer, "P");
  EXPECT_EQ(local.TestPage("P")->State, "sent");
  EXPECT_TRUE(ledger_->Newest(10).empty());
}

// Runs a real local UI server with a started session, so the PATCH carries the cookie, page header
// and origin it checks; the encoded %2F in the path arrives as the printer name Office/1.
TEST_F(AppTest, LocalPatchBecomesAPrinterUpdateFrame) {
  LocalAgent local(app_.get(), &pages_);
  localui::OpenCodes codes({.path = dir_.path() / "ui-token", .clock = &clock_});
  // Port 0 takes any free port, which is read back for the server and the client.
  auto listener = localui::Listener::Listen(0);
  ASSERT_TRUE(listener);
  const int port = (*listener)->Port();
  localui::Sessions sessions;
  const localui::Sessions::Keys keys = sessions.Start();
  const localui::Server server(
      {.agent = &local, .port = port, .sessions = &sessions, .codes = &codes});
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup serving;
  // Serve runs until cancel at the end of the test; its error is ignored.
  serving.Go([&, ctx = ctx] { (void)server.Serve(ctx, **listener); });

  httplib::Client client("127.0.0.1", port);
  const httplib::Headers headers = {{"Cookie", "ls_ui=" + keys.cookie},
                                    {localui::kSessionHeader, keys.page},
                                    {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  const std::string body = R"({"displayName":"Front desk","defaultOptions":{"paper":"A4"}})";
  // While disconnected, the update is refused with 400 and App's error text as the body.
  auto down = client.Patch("/api/printers/Office%2F1", headers, body, "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 400);
  EXPECT_EQ(down->body, "not connected to Larkspire, try again once connected\n");

  socket_->connected = true;
  auto up = client.Patch("/api/printers/Office%2F1", headers, body, "application/json");
  ASSERT_TRUE(up);
  // Once connected, the same request gives 204 and one printer.update frame with the decoded name
  // and the body's fields.
  EXPECT_EQ(up->status, 204);
  ASSERT_EQ(socket_->Types(), std::vector<std::string>{"printer.update"});
  EXPECT_EQ(socket_->Payload(0), json::parse(R"({"osName":"Office/1","displayName":"Front desk",)"
                                             R"("defaultOptions":{"paper":"A4"}})"));
  cancel();
}

}  // namespace
}  // namespace larkspire::app
