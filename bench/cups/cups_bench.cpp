// The printer watch's poll of the CUPS backend: a listing of every queue of the CUPS
// server that CUPS_SERVER names, once their capabilities are cached. The CPU time is
// this process's alone (the server's is not counted), which is what every poll costs
// the agent. scripts/bench runs it against a private CUPS with 50 queues. The same
// listing taken by the printer watch adds the comparison with the listing before, which
// finds nothing changed at idle.
//
// And what holding a job costs: the release of a held job, the one request each copy
// adds to its print, timed from the request to CUPS's answer (wall time: the round trip
// through the server is the cost). The queue is LARKSPIRE_BENCH_QUEUE, "Raw" by default.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "printer/changes.h"
#include "printer/cups/cups_backend.h"

namespace larkspire::printer::cups {
namespace {

void BM_CachedListing(benchmark::State& state) {
  CupsBackend backend;
  auto first = backend.List(Context::Background());  // reads every queue's capabilities
  if (!first) return state.SkipWithError(first.error().message().c_str());
  for (auto _ : state) {
    auto printers = backend.List(Context::Background());
    if (!printers) return state.SkipWithError(printers.error().message().c_str());
    benchmark::DoNotOptimize(printers);
  }
  state.counters["printers"] = static_cast<double>(first->size());
}

BENCHMARK(BM_CachedListing)->Unit(benchmark::kMillisecond);

void BM_UnchangedWatchListing(benchmark::State& state) {
  CupsBackend backend;
  ChangeTracker tracker;
  auto first = backend.List(Context::Background());
  if (!first) return state.SkipWithError(first.error().message().c_str());
  tracker.Next(*first);
  for (auto _ : state) {
    auto printers = backend.List(Context::Background());
    if (!printers) return state.SkipWithError(printers.error().message().c_str());
    Change change = tracker.Next(*printers);
    if (!Empty(change)) return state.SkipWithError("the queues changed during the benchmark");
  }
}

BENCHMARK(BM_UnchangedWatchListing)->Unit(benchmark::kMillisecond);

// A raw job of a few bytes on LARKSPIRE_BENCH_QUEUE ("Raw" when unset), created held.
Result<int64_t> heldJob(CupsBackend& backend, std::string& printer) {
  const char* queue = std::getenv("LARKSPIRE_BENCH_QUEUE");
  printer = queue && *queue ? queue : "Raw";
  const std::filesystem::path doc = std::filesystem::temp_directory_path() / "larkspire-bench-doc";
  if (Error err = WriteFileAtomic(doc, "bench\f")) return err;
  auto job = backend.PrintRaw(Context::Background(),
                              {.Printer = printer, .JobName = "larkspire:bench", .Hold = true},
                              PathString(doc));
  std::filesystem::remove(doc);
  return job;
}

void BM_ReleaseHeldJob(benchmark::State& state) {
  CupsBackend backend;
  std::string printer;
  for (auto _ : state) {
    state.PauseTiming();
    auto job = heldJob(backend, printer);
    state.ResumeTiming();
    if (!job) return state.SkipWithError(job.error().message().c_str());
    if (Error err = backend.ReleaseJob(Context::Background(), printer, *job)) {
      return state.SkipWithError(err.message().c_str());
    }
  }
}

BENCHMARK(BM_ReleaseHeldJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The request alone: releasing a job that is no longer held gets CUPS's answer without
// the scheduler starting a print, which the held job's release also waits for (and an
// unheld job pays when its document is in).
void BM_ReleaseRoundTrip(benchmark::State& state) {
  CupsBackend backend;
  std::string printer;
  auto job = heldJob(backend, printer);
  if (!job) return state.SkipWithError(job.error().message().c_str());
  for (auto _ : state) {
    if (Error err = backend.ReleaseJob(Context::Background(), printer, *job)) {
      return state.SkipWithError(err.message().c_str());
    }
  }
}

BENCHMARK(BM_ReleaseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larkspire::printer::cups

BENCHMARK_MAIN();
