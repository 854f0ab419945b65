// The running agent: App ties the configuration, the ledger and the print backend to the
// socket client, the job runner and the sign-in client. It runs the long-lived tasks,
// turns incoming frames into actions, builds each connection's hello, keeps the printer
// inventory and the service's printer settings, and signs the computer in and out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "config/config.h"
#include "jobs/runner.h"
#include "log/log.h"
#include "log/rotating_file.h"
#include "netx/http.h"
#include "printer/backend.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "signin/signin.h"
#include "store/store.h"
#include "ws/backoff.h"
#include "ws/client.h"

namespace larkspire::app {

// What App needs of the socket client.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual bool Connected() const = 0;
  virtual void Drain() = 0;
  virtual Error Run(const Context& ctx) = 0;
  // Queues an encoded frame without waiting.
  virtual Error SendFrame(std::string type, std::string frame) = 0;

  template <class T>
  Error Send(std::string_view type, const T& record) {
    auto frame = protocol::Encode(type, record);
    if (!frame) return frame.error();
    return SendFrame(std::string(type), std::move(*frame));
  }
};

// One printer as the local page shows it.
struct PrinterView {
  std::string OSName;
  std::string State;
  std::vector<std::string> Papers;
  protocol::PrinterSetting Setting;
};

// An update request from the service: version, manifest address, force.
using UpdateRequest = std::function<void(const protocol::AgentUpdate&)>;

// Replaceable pieces, for tests.
struct Options {
  const Clock* clock = &Clock::Real();
  // The socket; when empty, the real client over the shared HTTP client.
  std::function<std::unique_ptr<Socket>(ws::Handler*)> socket;
  std::string ca_file;  // extra trust anchors for every outbound connection
};

class App : public ws::Handler {
 public:
  static Result<std::unique_ptr<App>> New(config::Config cfg, store::Store* store,
                                          printer::Backend* backend, std::string version,
                                          Options options = {});
  ~App() override;

  const config::Config Cfg;
  store::Store* const Store;
  printer::Backend* const Backend;
  const std::string Version;

  // Set before Run: where update requests go (absent: updates are disabled), a call after
  // every accepted hello.ok, and a call with the run context before the tasks start.
  UpdateRequest Updates;
  std::function<void()> OnHelloOK;
  std::function<void(const Context&)> OnStart;

  // Runs the agent until ctx ends, then waits for every task; always succeeds.
  Error Run(const Context& ctx);

  // ws::Handler: one incoming frame, and the hello that opens each connection.
  void Handle(const Context& ctx, const protocol::Frame& frame) override;
  Result<std::string> Hello() override;
  protocol::Hello HelloRecord();

  // Sign-in and sign-out, for the local page.
  Error StartSignIn();
  Error SignOut();

  // The local page's printer list and settings change.
  std::vector<PrinterView> Printers();
  Error UpdatePrinter(const protocol::PrinterUpdate& update);

  // The job runner's source of custom paper sizes.
  std::vector<protocol::CustomPaper> customPapers(const std::string& printer);

  // The socket URL for an API origin: ws(s)://host[/path]/agent/v1.
  static Result<std::string> socketURL(const std::string& origin);
  static log::Level logLevel(const std::string& word);

  // The job states a hello replays: finished and in-flight ones, at most `limit`, the
  // most recently changed when cut.
  static std::vector<protocol::LedgerJob> reportable(const std::vector<store::JobEntry>& jobs,
                                                     size_t limit);
  // Wire form of printers within the service's limits.
  static std::vector<protocol::PrinterInfo> toInfo(const std::vector<printer::Printer>& printers);

  // Merges a change into the inventory; the caller holds mu_.
  void applyChange(const std::vector<printer::Printer>& changed,
                   const std::vector<std::string>& removed);

  // Sign-in state for the local page.
  struct SignInState {
    bool signing_in = false;
    std::optional<signin::DeviceCode> pending;
    std::string error;
  };
  SignInState signInState();
  bool Connected() const;

 private:
  App(config::Config cfg, store::Store* store, printer::Backend* backend, std::string version,
      Options options, netx::Client http);

  struct SystemFacts {
    std::string os_version;
    std::string host;
    std::optional<std::string> hardware_id;
  };
  const SystemFacts& system();

  Context runContext() const;
  std::string token();
  void helloOK(const protocol::HelloOK& ok);
  void rotateToken(const protocol::TokenRotate& rotate);
  void requestUpdate(const protocol::AgentUpdate& update);
  void startSocket();

  bool listPrinters(const Context& ctx);
  Error loadPrinters(const Context& ctx);
  Error waitListed(const Context& ctx);
  void markListed();
  void forward(const printer::ChangeStream& changes);
  void pruneLoop(const Context& ctx);

  Error register_(const Context& ctx, const signin::DeviceCode& code);
  void finishSignIn(const Error& result);

  const Clock* clock_;
  netx::Client http_;
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<jobs::Sender> sender_;
  std::unique_ptr<jobs::Runner> runner_;
  std::unique_ptr<signin::Client> signin_;
  std::shared_ptr<log::RotatingFile> log_;
  ws::Backoff listRetry_;
  Signal listed_;
  Once listedOnce_;
  TaskGroup jobs_;                       // one task per dispatched job
  TaskGroup socketTasks_;                // socket tasks, at most one running
  TaskGroup signinTasks_;
  Once sysOnce_;
  SystemFacts facts_;

  std::mutex credMu_;  // serialises read-modify-write of the stored credentials

  mutable std::mutex mu_;  // guards the fields below; never held with credMu_
  Context ctx_ = Context::Background();  // the run context once Run has set it
  std::vector<printer::Printer> printers_;
  std::optional<std::map<std::string, protocol::PrinterSetting>> settings_;
  SignInState signIn_;
  CancelFunc cancelSignIn_;  // ends the sign-in task; does nothing when none runs
  CancelFunc stopSocket_;    // ends the socket task; does nothing when none runs
  std::shared_ptr<Signal> socketDone_;
};

}  // namespace larkspire::app
