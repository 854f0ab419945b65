// The running agent's core: App runs the long-lived tasks, turns incoming frames into
// actions, builds each connection's hello, stores the organization name and rotated
// tokens, and signs the computer in and out. Everything it works with is built by the
// caller and handed in (AppOptions); the printer inventory, the system facts and the
// socket contract have files of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/inventory.h"
#include "app/socket.h"
#include "app/system.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "config/config.h"
#include "jobs/runner.h"
#include "log/log.h"
#include "printer/backend.h"
#include "protocol/messages.h"
#include "signin/signin.h"
#include "store/store.h"
#include "ws/client.h"

namespace larkspire::app {

// An update request from the service: version, manifest address, force.
using UpdateRequest = std::function<void(const protocol::AgentUpdate&)>;

// What App works with. Every pointer must be set and outlive the App.
struct AppOptions {
  config::Config cfg;
  store::Store* store = nullptr;
  printer::Backend* backend = nullptr;
  std::string version;
  Socket* socket = nullptr;
  jobs::Runner* runner = nullptr;
  Inventory* inventory = nullptr;
  signin::Client* signin = nullptr;
  System* system = nullptr;
  // The ledger's pruning runs on it.
  const Clock* clock = &Clock::Real();
  // Where update requests go; absent: updates are disabled.
  UpdateRequest updates;
  // Called after every accepted hello.ok.
  std::function<void()> on_hello_ok;
  // Called with the run context before the tasks start.
  std::function<void(const Context&)> on_start;
  // The local page's server: runs beside the printer task until the run context ends.
  std::function<void(const Context&)> local_ui;
};

class App : public ws::Handler {
 public:
  explicit App(AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const config::Config Cfg;
  store::Store* const Store;
  printer::Backend* const Backend;
  const std::string Version;

  // Runs the agent until ctx ends, then waits for every task; always succeeds.
  Error Run(const Context& ctx);

  // ws::Handler: one incoming frame, the hello that opens each connection, the token.
  void Handle(const Context& ctx, const protocol::Frame& frame) override;
  Result<std::string> Hello() override;
  std::string Token() override;
  protocol::Hello HelloRecord();

  // Sign-in and sign-out, for the local page.
  Error StartSignIn();
  Error SignOut();
  struct SignInState {
    bool signing_in = false;
    std::optional<signin::DeviceCode> pending;
    std::string error;  // the last sign-in or token error
  };
  SignInState signInState();

  // The local page's printer list and settings change.
  std::vector<PrinterView> Printers();
  Error UpdatePrinter(const protocol::PrinterUpdate& update);
  bool Connected() const;
  // The run context once Run has set it (for work the local page starts); before that,
  // the background context.
  Context RunContext() const;

  // The socket URL for an API origin: ws(s)://host[/path]/agent/v1.
  static Result<std::string> socketURL(const std::string& origin);
  // The log threshold a "log_level" word names.
  static log::Level logLevel(const std::string& word);
  // The job states a hello replays: finished and in-flight ones, at most `limit`, the
  // most recently changed when cut.
  static std::vector<protocol::LedgerJob> reportable(const std::vector<store::JobEntry>& jobs,
                                                     size_t limit);

 private:
  // Decodes a frame's payload into T and hands it to the action; a payload that does not
  // decode is logged ("bad <type> frame") and dropped.
  template <class T, void (App::*Action)(const T&)>
  void decoded(const protocol::Frame& frame);

  void helloOK(const protocol::HelloOK& ok);
  void cancelJob(const protocol::JobCancel& cancel);
  void requestUpdate(const protocol::AgentUpdate& update);
  void dispatchJob(const protocol::JobDispatch& dispatch);
  void rotateToken(const protocol::TokenRotate& rotate);
  void replaceSettings(const protocol::PrinterConfig& config);

  const SystemFacts& system();
  void startSocket();
  void forward(const printer::ChangeStream& changes);
  void pruneLoop(const Context& ctx);

  Error register_(const Context& ctx, const signin::DeviceCode& code);
  void finishSignIn(const Error& result);

  Socket* const socket_;
  jobs::Runner* const runner_;
  Inventory* const inventory_;
  signin::Client* const signin_;
  System* const system_;
  const Clock* const clock_;
  const UpdateRequest updates_;
  const std::function<void()> onHelloOK_;
  const std::function<void(const Context&)> onStart_;
  const std::function<void(const Context&)> localUI_;

  TaskGroup jobs_;         // one task per dispatched job
  TaskGroup socketTasks_;  // socket tasks, at most one running
  TaskGroup signinTasks_;

  std::mutex credMu_;  // serialises read-modify-write of the stored credentials

  mutable std::mutex mu_;                // guards the fields below; never held with credMu_
  Context ctx_ = Context::Background();  // the run context once Run has set it
  SignInState signIn_;
  CancelFunc cancelSignIn_;  // ends the sign-in task; does nothing when none runs
  CancelFunc stopSocket_;    // ends the socket task; does nothing when none runs
  std::shared_ptr<Signal> socketDone_;
};

}  // namespace larkspire::app
