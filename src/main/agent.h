// The agent's composition root: builds every object the running agent needs, in the
// order they depend on each other, wires them together and tears them down in reverse.
// `run` (and the service) go through agentMain.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/inventory.h"
#include "app/local_agent.h"
#include "app/socket.h"
#include "app/system.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "jobs/runner.h"
#include "jobs/test_page.h"
#include "localui/open_codes.h"
#include "log/log.h"
#include "log/rotating_file.h"
#include "netx/http.h"
#include "printer/backend.h"
#include "signin/signin.h"
#include "store/store.h"

namespace larkspire::cli {

// Settings of the wiring that tests replace.
struct AgentOptions {
  const Clock* clock = &Clock::Real();
  std::string ca_file;  // extra trust anchors for every outbound connection
  // The self-update's hooks into the agent core (AppOptions); empty: none.
  app::UpdateRequest updates;
  std::function<void()> on_hello_ok;
  std::function<void(const Context&)> on_start;
  // Sees the main log's records too (the system's event log); null: none.
  std::shared_ptr<log::Tap> log_tap;
};

class Agent {
 public:
  // Builds the agent over an open ledger and a print backend, both of which must outlive
  // it. Fails for a bad API origin or proxy, or when the temporary folder cannot be made.
  static Result<std::unique_ptr<Agent>> Build(config::Config cfg, store::Store* ledger,
                                              printer::Backend* backend, AgentOptions options = {});

  // Runs the agent with its main log ("agent.log") as the process's log until ctx ends;
  // the log is closed when it returns.
  Error Run(const Context& ctx);

  app::App& App() { return app_; }

 private:
  struct Clients {
    std::string socket_url;
    netx::Client shared;  // no time limit: downloads and the socket bring their own
    netx::Client signin;  // 30 s per request
    std::filesystem::path tmp_dir;
  };
  Agent(config::Config cfg, store::Store* ledger, printer::Backend* backend,
        const AgentOptions& options, Clients clients);

  const Clock* const clock_;
  std::shared_ptr<log::RotatingFile> logFile_;
  std::shared_ptr<log::Tap> logTap_;
  std::unique_ptr<app::Socket> socket_;
  app::Inventory inventory_;
  jobs::Runner runner_;
  jobs::TestPages testPages_;
  signin::Client signin_;
  app::System system_;
  localui::OpenCodes codes_;
  app::App app_;
  app::LocalAgent localAgent_{&app_, &testPages_};
};

// Brings the agent up for the data directory, runs it until ctx ends, tears it down.
Error agentMain(const Context& ctx, const std::string& data_dir);

// The `run` command: the agent as the service under the service manager, or in the
// foreground until interrupted at a prompt. An agent that ends without being asked ends
// the process with status 1.
Error runAgent(const std::string& data_dir);

}  // namespace larkspire::cli
