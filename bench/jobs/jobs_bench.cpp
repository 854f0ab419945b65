// A thousand small raw jobs dispatched at once, each downloaded from a loopback server,
// printed on a backend that finishes at once and watched to "done", next to the floor
// under them: every job costs four durable ledger writes, and the ledger commits one at
// a time. The floor is measured in the same run, on the same disk.
//
// A thousand clients connect at once; the server's accept queue must hold them.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "jobs/runner.h"
#include "log/log.h"
#include "test_support/document_server.h"
#include "test_support/fake_backend.h"
#include "test_support/temp_dir.h"

namespace larkspire::jobs {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr int kJobs = 1000;
constexpr int kCommitsPerJob = 4;  // downloading, received, printing, done

class CountingSender : public Sender {
 public:
  Error SendAck(const protocol::JobAck&) override { return count(); }
  Error SendState(const protocol::JobState&) override { return count(); }
  int Frames() const { return frames_.load(); }

 private:
  Error count() {
    ++frames_;
    return {};
  }
  std::atomic<int> frames_{0};
};

// The floor: the same number of durable ledger writes as the jobs make, one after the
// other. On a shared or virtual disk a commit's cost depends on how writes arrive (a
// lone writer pays the disk's full wake-up each time), so the runner can come out above
// 1.0 of this floor; the ratio then says that the ledger, not the runner, sets the pace.
Result<Seconds> ledgerWritesAlone(store::Store& store, int round) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = Str("floor-", round, "-", i);
    for (std::string_view state : {"downloading", "received", "printing", "done"}) {
      if (Error err = store.PutJob({id, "Office", 1, std::string(state), "", {}})) return err;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

void BM_ThousandRawJobsAtOnce(benchmark::State& state) {
  // The runner's info lines for 4,000 state changes would be the bulk of the output.
  log::ScopedDefault quiet(std::make_shared<log::Logger>(log::StderrSink(), log::Level::kWarn));
  TempDir dir(U8Path(LARKSPIRE_BENCH_DIR), "jobs");
  fs::create_directories(dir.path() / "tmp");
  auto floor_store = store::Store::Open(dir.path() / "floor.db");
  if (!floor_store) return state.SkipWithError(floor_store.error().message().c_str());
  auto store = store::Store::Open(dir.path() / "agent.db");
  if (!store) return state.SkipWithError(store.error().message().c_str());
  auto client = netx::Client::New({});
  if (!client) return state.SkipWithError(client.error().message().c_str());

  const std::string doc = "raw job bytes\f";
  const std::string sha = testing::Sha256Hex(doc);
  testing::DocumentServer srv;
  srv.Put("raw", doc);

  printer::FakeBackend backend;
  CountingSender sender;
  Runner runner({.store = store->get(),
                 .backend = &backend,
                 .sender = &sender,
                 .http = *client,
                 .tmp_dir = dir.path() / "tmp",
                 .poll = 1ms});  // the backend has finished by the first poll

  int round = 0;
  Seconds spent{0}, floor_spent{0};
  for (auto _ : state) {
    // Measured between the runs, as the disk's pace drifts.
    state.PauseTiming();
    auto floor = ledgerWritesAlone(**floor_store, round);
    state.ResumeTiming();
    if (!floor) return state.SkipWithError(floor.error().message().c_str());
    floor_spent += *floor;

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> tasks;
    tasks.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      protocol::JobDispatch d;
      d.JobID = Str("job-", round, "-", i);
      d.PrinterOSName = "Office";
      d.ContentType = "raw";
      d.URL = srv.url("/doc/raw");
      d.Sha256 = sha;
      tasks.emplace_back([&runner, d] { runner.Dispatch(Context::Background(), d); });
    }
    for (std::thread& t : tasks) t.join();
    spent += Seconds(std::chrono::steady_clock::now() - start);
    ++round;
  }

  int done = 0;
  for (const auto& row : (*store)->Jobs(SystemTime{})) done += row.State == "done" ? 1 : 0;
  if (done != round * kJobs || sender.Frames() != 3 * round * kJobs) {
    return state.SkipWithError(
        Str(done, " of ", round * kJobs, " jobs done, ", sender.Frames(), " frames").c_str());
  }
  const double jobs_per_s = round * kJobs / spent.count();
  const double floor_per_s = round * kJobs / floor_spent.count();
  state.counters["jobs_per_s"] = jobs_per_s;
  state.counters["commit_us"] = floor_spent.count() * 1e6 / (round * kJobs * kCommitsPerJob);
  state.counters["floor_jobs_per_s"] = floor_per_s;
  state.counters["of_floor"] = jobs_per_s / floor_per_s;
  state.SetItemsProcessed(static_cast<int64_t>(round) * kJobs);
}

BENCHMARK(BM_ThousandRawJobsAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace larkspire::jobs

BENCHMARK_MAIN();
