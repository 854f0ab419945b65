// The self-update in the running agent: the boot check that counts the starts of a fresh
// release and rolls it back, the wiring that decides whether updates are possible and
// builds the updater beside the agent core, the health marking, and the restart with exit
// status 3 after an installation.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "log/log.h"
#include "netx/http.h"
#include "store/store.h"
#include "update/apply.h"
#include "update/boot.h"
#include "update/minisign.h"
#include "update/state.h"
#include "update/trigger.h"
#include "update/updater.h"

namespace larkspire::cli {

// The exit status that asks the service manager for a restart.
inline constexpr int kRestartStatus = 3;

using ExitFunc = std::function<void(int status)>;

// Runs the boot check of "update-state.json" in the data directory through the boot
// logger (whose records also go to `tap`, when given): may restore the previous executable
// and exit with status 3. A failure is logged and the start goes on. Returns the state's
// Store.
std::unique_ptr<update::Store> bootCheck(const std::string& data_dir, const std::string& version,
                                         const update::RestoreFunc& restore, const ExitFunc& exit,
                                         std::shared_ptr<log::Tap> tap = nullptr);

// True while a ledger job written in the last 24 hours is received, downloading or
// printing, or when the ledger cannot tell.
std::function<bool()> ledgerBusy(store::Store* ledger, const Clock& clock = Clock::Real());

struct UpdateWiring {
  store::Store* Ledger = nullptr;
  update::Store* State = nullptr;
  std::string Version;
  std::string ProxyURL;
  std::string Exe;  // empty when unknown
  std::filesystem::path TmpDir;
  std::function<Result<update::SigningKey>()> PublicKey = update::PublicKey;
  ExitFunc Exit;
  Duration Grace{0};
  Duration HealthyAfter{0};
  Duration Every{0};
  std::string Base;    // the update base URL
  std::string CAFile;  // extra trust anchors of the update clients; empty: the system's
  const Clock* clock = &Clock::Real();
};

// Ends the agent and the process after an installation.
class Restarter {
 public:
  Restarter(CancelFunc cancel, Duration grace, ExitFunc exit, const Clock* clock)
      : cancel_(std::move(cancel)), grace_(grace), exit_(std::move(exit)), clock_(clock) {}

  // Cancels the agent, waits for it at most the grace time, exits with status 3.
  void restart();
  bool requested() const { return requested_; }

  Signal stopped;  // the agent core's Run has returned
  Signal exited;   // the exit function returned (only a test's does)

 private:
  CancelFunc cancel_;
  const Duration grace_;
  const ExitFunc exit_;
  const Clock* clock_;
  std::atomic<bool> requested_{false};
};

// The wired agent: the hooks the agent core is built with, and its run beside the update
// tasks.
class AgentRun {
 public:
  // Never fails: why updates are off (no key, unknown path, a client that cannot be
  // built) is kept and logged when the agent starts.
  static std::unique_ptr<AgentRun> wireUpdates(UpdateWiring w);

  // For AppOptions: where update requests go (empty when updates are off), after each
  // accepted hello, and with the run context before the agent's tasks start.
  app::UpdateRequest updates();
  std::function<void()> onHelloOK();
  std::function<void(const Context&)> onStart();

  // Runs `core` (the agent core's Run) with a run context of its own, then waits for the
  // update tasks; after a restart request waits for the exit instead.
  Error run(const Context& ctx, const std::function<Error(const Context&)>& core);

  const Error& disabled() const { return disabled_; }

 private:
  explicit AgentRun(UpdateWiring w) : w_(std::move(w)) {}
  std::unique_ptr<update::Updater> updater(std::function<void()> restart);
  void start(const Context& ctx);

  UpdateWiring w_;
  update::SigningKey pub_;
  std::optional<netx::Client> hc_;  // manifests: 300 s per request
  std::optional<netx::Client> dl_;  // executables: 1200 s per request
  Error disabled_;
  std::unique_ptr<update::TriggerQueue> triggers_;
  std::unique_ptr<update::Applier> applier_;
  std::unique_ptr<update::Updater> updater_;

  std::mutex mu_;                  // guards rs_
  std::shared_ptr<Restarter> rs_;  // set by run
  TaskGroup tasks_;                // the health and updater tasks
};

}  // namespace larkspire::cli
