// The wired agent against the development service (tools/devservice): a real sign-in, a
// real WebSocket, and the service's record of every frame it received.
#include <gtest/gtest.h>

#include <sodium.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "buildinfo/buildinfo.h"
#include "main/agent.h"
#include "test_support/eventually.h"
#include "test_support/fake_backend.h"
#include "test_support/process.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace larkspire::cli {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using testing::Eventually;

// Starts the node development service on a port it picks itself, then reads its origin from the
// JSON lines the process writes to devservice.out. If node, the script or its node_modules is
// missing, the constructor returns early and origin stays empty. up() is then false, and SetUp
// turns that into a skip or failure.
class DevService {
 public:
  explicit DevService(const fs::path& dir) {
    const std::string script = testing::SourceDir() + "/tools/devservice/devservice.js";
    if (testing::FindProgram("node").empty() || !fs::exists(script) ||
        !fs::exists(testing::SourceDir() + "/tools/devservice/node_modules")) {
      return;
    }
    const std::string out = PathString(dir / "devservice.out");
    proc_ = testing::ChildProcess({"node", script, "--port", "0"}, out);
    // The result of Eventually is not checked here; if no origin line ever appears, up() simply
    // stays false.
    Eventually([&] {
      std::ifstream in(out);
      std::string line;
      while (std::getline(in, line)) {
        // Parsing with exceptions off yields a discarded value for non-JSON lines; such a value is
        // not an object, so other output lines are skipped.
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("origin")) {
          origin_ = j["origin"];
          return true;
        }
      }
      return false;
    });
  }
  bool up() const { return !origin_.empty(); }
  const std::string& origin() const { return origin_; }

  // The JSON body and content type are sent only when a body is given. The response is capped at
  // 16 MiB (16 << 20 bytes). A transport error records a test failure and returns null; a non-JSON
  // reply comes back as a discarded value.
  json Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    netx::Request req{.method = method, .url = origin_ + path};
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers = {{"Content-Type", "application/json"}};
    }
    auto res = http_.Do(Context::Background(), req, 16 << 20);
    EXPECT_TRUE(res) << path << ": " << res.error().message();
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  // Returns the first computer the service lists, or null when none is registered.
  json Computer() {
    auto list = Call("GET", "/control/computers")["computers"];
    return list.empty() ? json(nullptr) : list[0];
  }
  // The query filters the service's record of frames: t picks the frame type and dir the
  // direction.
  std::vector<json> Frames(const std::string& query) {
    auto frames = Call("GET", "/control/frames?" + query)["frames"];
    return std::vector<json>(frames.begin(), frames.end());
  }

 private:
  testing::ChildProcess proc_;
  std::string origin_;
  netx::Client http_ = *netx::Client::New({});
};

// Builds an online printer with the given OS name and a fixed description.
printer::Printer Printer(std::string name) {
  printer::Printer p;
  p.OSName = std::move(name);
  p.State = "online";
  p.Description = "a test printer";
  return p;
}

// SetUp opens the ledger in the temp dir, gives the fake backend two printers and builds the agent
// against the service origin, but does not start it. Tests can therefore seed the ledger or the
// service config first, then call Start. TearDown cancels the context and joins the agent thread.
class AppServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.up()) {
      LARKSPIRE_SKIP_OR_FAIL(
          "node or tools/devservice/node_modules missing (scripts/setup installs them)");
    }
    auto ledger = store::Store::Open(dir_.path() / "agent.db");
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(ledger.value());
    backend_.SetPrinters({Printer("Office"), Printer("Label")});
    auto a = Agent::Build({PathString(dir_.path()), service_.origin(), 38457, "", "debug"},
                          ledger_.get(), &backend_);
    ASSERT_TRUE(a) << a.error().message();
    agent_ = std::move(*a);
  }
  void Start() {
    thread_ = std::thread([this] { agent_->Run(ctx_); });
  }
  void TearDown() override {
    // Cancelling first lets Run return so the join can finish. The joinable check covers tests
    // that stopped before Start.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Registers a computer at the service and stores its credentials, as a finished
  // sign-in would.
  void Register() {
    // The control endpoint creates a computer with id, token and organization name. Storing them
    // in the ledger stands in for a finished sign-in, so no device flow is needed.
    auto c = service_.Call("POST", "/control/computers", json::object());
    ASSERT_FALSE(
        ledger_->SetCredentials({c["computerId"], c["agentToken"], c["organizationName"]}));
    computer_ = c["computerId"];
  }
  std::string CPath(const std::string& what) {
    return "/control/computers/" + computer_ + "/" + what;
  }
  // Both sides must agree: the service has a connection with hello done, and the agent's App
  // reports itself connected.
  bool Connected() {
    auto c = service_.Computer();
    return c.is_object() && c["connected"] == true && c["helloDone"] == true &&
           agent_->App().Connected();
  }
  // Waits for the agent to connect once more than `before` connections were made.
  bool ConnectedAgain(size_t before) {
    // Requiring the connection count to grow keeps the old connection, seen before the service
    // notices it closed, from passing as a reconnect.
    return Eventually(
        [&] { return service_.Computer()["connections"].get<size_t>() > before && Connected(); });
  }

  TempDir dir_;
  // It is declared after dir_, so the temp dir exists when the service writes its output file into
  // it.
  DevService service_{dir_.path()};
  std::unique_ptr<store::Store> ledger_;
  printer::FakeBackend backend_;
  std::unique_ptr<Agent> agent_;
  // scope_ is declared before ctx_ and cancel_, so both copies are taken from an already made
  // pair.
  std::pair<Context, CancelFunc> scope_ = WithCancel(Context::Background());
  Context ctx_ = scope_.first;
  CancelFunc cancel_ = scope_.second;
  std::thread thread_;
  std::string computer_;
};

TEST_F(AppServiceTest, DeviceFlowSignInConnectsWithPrinters) {
  service_.Call("POST", "/control/config", {{"deviceInterval", 1}, {"organizationName", "Acme"}});
  Start();
  // StartSignIn returns at once with a pending user code. Approving that code at the service lets
  // the agent's flow finish, store credentials and connect.
  ASSERT_FALSE(agent_->App().StartSignIn());
  auto pending = agent_->App().signInState().pending;
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->UserCode.empty());
  service_.Call("POST", "/control/device/approve", {{"userCode", pending->UserCode}});
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  auto creds = ledger_->Credentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->OrganizationName, "Acme");
  auto hello = service_.Frames("t=hello&dir=in");
  ASSERT_EQ(hello.size(), 1u);
  // The hello carries the build's version and the backend's printers in the order the backend
  // listed them.
  EXPECT_EQ(hello[0]["d"]["agentVersion"], buildinfo::kVersion);
  ASSERT_EQ(hello[0]["d"]["printers"].size(), 2u);
  EXPECT_EQ(hello[0]["d"]["printers"][0]["osName"], "Office");
  EXPECT_FALSE(agent_->App().signInState().signing_in);
}

TEST_F(AppServiceTest, HelloReplaysRecentJobStates) {
  // Three jobs: one done, one still downloading, one in error. The hello replays only the done and
  // error jobs. A job with an empty message has no message key at all.
  ASSERT_FALSE(ledger_->PutJob({"job-1", "Office", 7, "done", "", {}}));
  ASSERT_FALSE(ledger_->PutJob({"job-2", "Office", 0, "downloading", "", {}}));
  ASSERT_FALSE(ledger_->PutJob({"job-3", "Office", 0, "error", "download failed: HTTP 404", {}}));
  Register();
  Start();
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  auto jobs = service_.Frames("t=hello&dir=in")[0]["d"]["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], (json{{"jobId", "job-1"}, {"state", "done"}}));
  EXPECT_EQ(jobs[1]["message"], "download failed: HTTP 404");
}

class SignedInTest : public AppServiceTest {
 protected:
  // The agent is signed in by Register, started with a single printer, and connected before any
  // test body runs.
  void SetUp() override {
    AppServiceTest::SetUp();
    // If the base SetUp skipped or failed, there is no service or agent to register or start.
    if (IsSkipped() || HasFatalFailure()) return;
    backend_.SetPrinters({Printer("Office")});
    Register();
    Start();
    ASSERT_TRUE(Eventually([&] { return Connected(); }));
  }
};

TEST_F(SignedInTest, OrganizationNameFollowsHelloOK) {
  service_.Call("POST", "/control/config", {{"organizationName", "Acme Europe"}});
  // Kicking forces a reconnect. The hello OK on the new connection carries the changed name, which
  // the agent writes into the stored credentials.
  service_.Call("POST", CPath("kick"), {{"reason", "test"}});
  ASSERT_TRUE(
      Eventually([&] { return ledger_->Credentials()->OrganizationName == "Acme Europe"; }));
}

TEST_F(SignedInTest, RotatedTokenIsUsedOnTheNextConnection) {
  const std::string old_token = ledger_->Credentials()->AgentToken;
  // The service pushes a new token. The agent stores it and reports back with a token.rotated
  // frame carrying the token's id.
  auto rotated = service_.Call("POST", CPath("token-rotate"), json::object());
  ASSERT_TRUE(Eventually([&] { return ledger_->Credentials()->AgentToken == rotated["token"]; }));
  ASSERT_TRUE(Eventually([&] { return !service_.Frames("t=token.rotated&dir=in").empty(); }));
  EXPECT_EQ(service_.Frames("t=token.rotated&dir=in")[0]["d"]["tokenId"], rotated["tokenId"]);
  const size_t before = service_.Computer()["connections"];
  service_.Call("POST", CPath("kick"), json::object());
  ASSERT_TRUE(ConnectedAgain(before));
  // Status 101 lists connections that completed the WebSocket upgrade, and the newest one must
  // have used the rotated token.
  auto conns = service_.Call("GET", "/control/connections?status=101")["connections"];
  EXPECT_EQ(conns.back()["tokenId"], rotated["tokenId"]);
  EXPECT_NE(old_token, ledger_->Credentials()->AgentToken);
}

TEST_F(SignedInTest, KickAndDropReconnect) {
  size_t before = service_.Computer()["connections"];
  // Both a kick and a dropped connection lead to a reconnect, and the stored credentials survive
  // both.
  service_.Call("POST", CPath("kick"), json::object());
  ASSERT_TRUE(ConnectedAgain(before));
  before = service_.Computer()["connections"];
  service_.Call("POST", CPath("drop"), json::object());
  ASSERT_TRUE(ConnectedAgain(before));
  EXPECT_TRUE(ledger_->Credentials());
}

TEST_F(SignedInTest, RejectedTokenSignsOut) {
  // After revocation and a drop, the agent's reconnect is refused. It then clears its credentials
  // and shows the sign-in error.
  service_.Call("POST", CPath("revoke"), {{"drop", true}});
  ASSERT_TRUE(Eventually([&] { return !ledger_->Credentials(); }));
  EXPECT_EQ(agent_->App().signInState().error,
            "Larkspire no longer accepts this computer's token. Sign in again.");
  EXPECT_FALSE(agent_->App().Connected());
}

// Each printer-config push replaces every setting. The second push names only Other, so Office
// loses its custom paper and is no longer enabled. Other never shows in Printers(), since the
// backend lists only Office.
TEST_F(SignedInTest, PrinterSettingsAreReplacedAsAWhole) {
  service_.Call("POST", CPath("printer-config"),
                {{"printers",
                  {{{"osName", "Office"},
                    {"enabled", true},
                    {"customPapers", {{{"name", "Label"}, {"width", 1000}, {"height", 500}}}}},
                   {{"osName", "Other"}, {"enabled", true}}}}});
  // at(0) is Office, the backend's only printer.
  auto custom_papers = [&] { return agent_->App().Printers().at(0).Setting.CustomPapers->size(); };
  ASSERT_TRUE(Eventually([&] { return custom_papers() == 1; }));
  service_.Call("POST", CPath("printer-config"), {{"printers", {{{"osName", "Other"}}}}});
  ASSERT_TRUE(Eventually([&] { return custom_papers() == 0; }));
  auto views = agent_->App().Printers();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views[0].Setting.Enabled);
}

TEST_F(SignedInTest, PrinterChangesReachTheService) {
  // One change both adds New and removes Office. The agent reports it as a single printers frame
  // with upsert and removed lists.
  backend_.PushChange({{Printer("New")}, {"Office"}});
  ASSERT_TRUE(Eventually([&] { return !service_.Frames("t=printers&dir=in").empty(); }));
  auto frame = service_.Frames("t=printers&dir=in")[0]["d"];
  EXPECT_EQ(frame["upsert"][0]["osName"], "New");
  EXPECT_EQ(frame["removed"], json::array({"Office"}));
}

}  // namespace
}  // namespace larkspire::cli

namespace larkspire::cli {
namespace {

// Uses libsodium's original alphabet with padding, as the service expects in the document field.
std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Collects the state names from the job's states history, in recorded order.
std::vector<std::string> StateWords(const json& job) {
  std::vector<std::string> out;
  for (const auto& s : job["states"]) out.push_back(s["state"]);
  return out;
}

TEST_F(SignedInTest, JobSubmittedByACustomerEndsDone) {
  // The explicit length 24 keeps the bytes after the embedded NUL, which a plain C-string
  // constructor would cut off. The backend must receive every byte unchanged.
  const std::string doc = std::string("\x1b%-12345X@PJL raw bytes\0\xff", 24);
  auto job = service_.Call(
      "POST", "/v1/jobs",
      {{"printer", "Office"}, {"document", Base64(doc)}, {"contentType", "raw"}, {"qty", 2}});
  const std::string id = job["jobId"];
  // The service holds the request until the job reaches one of the until states, bounded by the
  // wait value.
  auto done = service_.Call("GET", "/v1/jobs/" + id + "?until=done,error&wait=30000");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(StateWords(done), (std::vector<std::string>{"received", "printing", "done"}));
  auto prints = backend_.Submissions();
  // qty 2 becomes two separate submissions, each carrying the same bytes.
  ASSERT_EQ(prints.size(), 2u);  // one submission per copy
  EXPECT_EQ(prints[0].Kind, "raw");
  EXPECT_EQ(prints[0].Data, doc);
  EXPECT_EQ(prints[0].Request.Printer, "Office");
  auto row = ledger_->GetJob(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "done");
}

TEST_F(SignedInTest, StatesSurviveADroppedConnection) {
  // The spooler takes a while; the connection drops while the job prints.
  backend_.ScriptJob(1, {{"processing", ""}, {"processing", ""}, {"completed", ""}});
  auto job =
      service_.Call("POST", "/v1/jobs",
                    {{"printer", "Office"}, {"document", Base64("hello")}, {"contentType", "raw"}});
  const std::string id = job["jobId"];
  auto printing = service_.Call("GET", "/v1/jobs/" + id + "?until=printing&wait=30000");
  ASSERT_EQ(printing["state"], "printing");
  // The drop comes after printing was seen, so the final states must arrive over the next
  // connection.
  service_.Call("POST", CPath("drop"), json::object());
  auto done = service_.Call("GET", "/v1/jobs/" + id + "?until=done,error&wait=30000");
  EXPECT_EQ(done["state"], "done");
  EXPECT_GE(done["states"].size(), 3u);
}

TEST_F(SignedInTest, JobToAMissingPrinterEndsInError) {
  // The next raw print fails with this error. The job ends in error, and the last state's message
  // carries the text.
  backend_.FailNext(printer::FakeBackend::Op::kPrintRaw, Error::New("printer \"Gone\" not found"));
  auto job = service_.Call(
      "POST", "/v1/jobs", {{"printer", "Gone"}, {"document", Base64("x")}, {"contentType", "raw"}});
  auto end = service_.Call(
      "GET", "/v1/jobs/" + job["jobId"].get<std::string>() + "?until=done,error&wait=30000");
  EXPECT_EQ(end["state"], "error");
  EXPECT_NE(end["states"].back()["message"].get<std::string>().find("not found"),
            std::string::npos);
}

}  // namespace
}  // namespace larkspire::cli
