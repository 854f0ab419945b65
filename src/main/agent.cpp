#include "main/agent.h"

#include "app/app.h"
#include "base/file.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "log/log.h"
#include "main/hints.h"
#include "main/print_backend.h"
#include "main/process_facts.h"
#include "store/store.h"

namespace larkspire::cli {

Error agentMain(const Context& ctx, const std::string& data_dir) {
  // Without its own path the agent still runs; only updating itself needs it.
  auto exe = executable();
  if (!exe) log::Warn("the agent binary path is unknown", {{"err", exe.error()}});

  auto cfg = config::Load(data_dir);
  if (!cfg) return cfg.error();

  auto ledger = store::Store::Open(U8Path(data_dir) / "agent.db");
  if (!ledger) return ledger.error().Wrap("open ledger (is the agent already running?)");
  // The ledger closes on every path out of here (its destructor closes it too).
  struct CloseLedger {
    store::Store* s;
    ~CloseLedger() { s->Close(); }
  } close_ledger{ledger->get()};

  auto backend = newPrintBackend(data_dir);
  if (!backend) return backend.error();

  auto agent = app::App::New(*cfg, ledger->get(), backend->get(), buildinfo::kVersion);
  if (!agent) return agent.error();
  return (*agent)->Run(ctx);
}

Error runAgent(const std::string& data_dir) {
  const Context ctx = InterruptContext();
  return agentMain(ctx, data_dir);
}

}  // namespace larkspire::cli
