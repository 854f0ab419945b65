// The printer watch's poll of the CUPS backend: a listing of every queue of the CUPS
// server that CUPS_SERVER names, once their capabilities are cached. The CPU time is
// this process's alone (the server's is not counted), which is what every poll costs
// the agent. scripts/bench runs it against a private CUPS with 50 queues.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace larkspire::printer::cups

BENCHMARK_MAIN();
