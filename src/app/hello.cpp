// The hello that opens every connection: who this agent is, its printers, and the job
// states the service must learn again.
#include <algorithm>

#include "app/app.h"
#include "buildinfo/buildinfo.h"
#include "protocol/codec.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

// A hello replays at most 1000 job states, drawn from ledger entries of the last 24 hours.
constexpr size_t kHelloJobLimit = 1000;
constexpr Duration kHelloJobWindow = 24h;

}  // namespace

// System gets the run context, or the background context before Run has set one.
const SystemFacts& App::system() { return system_->Get(RunContext()); }

Result<std::string> App::Hello() { return protocol::Encode(protocol::kTypeHello, HelloRecord()); }

protocol::Hello App::HelloRecord() {
  const SystemFacts& facts = system();
  protocol::Hello h;
  h.Protocol = protocol::kProtocolVersion;
  h.AgentVersion = Version;
  h.OS = buildinfo::kOS;
  h.OSVersion = facts.os_version;
  h.Arch = buildinfo::kArch;
  h.Hostname = facts.host;
  h.HardwareID = facts.hardware_id;
  h.Printers = Inventory::toInfo(inventory_->Current());
  h.Jobs = reportable(Store->Jobs(clock_->Now() - kHelloJobWindow), kHelloJobLimit);
  return h;
}

// Only done, error, printing and received entries are kept. Above the limit, a stable sort by
// UpdatedAt, newest first, keeps the newest, with ties in ledger order; for example, 1200 kept
// with a limit of 1000 drops the 200 oldest. At or below the limit the ledger's own order is kept.
std::vector<protocol::LedgerJob> App::reportable(const std::vector<store::JobEntry>& jobs,
                                                 size_t limit) {
  std::vector<const store::JobEntry*> keep;
  for (const auto& j : jobs) {
    if (j.State == store::kStateDone || j.State == store::kStateError ||
        j.State == store::kStatePrinting || j.State == store::kStateReceived) {
      keep.push_back(&j);
    }
  }
  if (keep.size() > limit) {
    std::stable_sort(keep.begin(), keep.end(),
                     [](const auto* a, const auto* b) { return a->UpdatedAt > b->UpdatedAt; });
    keep.resize(limit);
  }
  std::vector<protocol::LedgerJob> out;
  out.reserve(keep.size());
  for (const auto* j : keep) out.push_back({j->JobID, j->State, j->Message});
  return out;
}

}  // namespace larkspire::app
