// A console reporter that also prints how two benchmarks of one executable compare: the
// wall time per iteration of one over the other, after all runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace larkspire::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints "<label>: <ratio>x (<a> us vs <b> us per <unit>)" for benchmarks a over b.
  RatioReporter(std::string a, std::string b, std::string label, std::string unit)
      : ConsoleReporter(OO_Tabular),
        a_(std::move(a)),
        b_(std::move(b)),
        label_(std::move(label)),
        unit_(std::move(unit)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Repetitions add up, so the ratio is over every iteration measured. With
      // --benchmark_report_aggregates_only only the aggregates arrive; their mean will do.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Iteration || mean) {
        Total& t = (mean ? means_ : totals_)[run.run_name.function_name];
        t.seconds += run.real_accumulated_time;
        t.iterations += static_cast<double>(run.iterations);
      }
    }
  }

  void PrintRatio() const {
    const auto& source = totals_.empty() ? means_ : totals_;
    const auto a = source.find(a_);
    const auto b = source.find(b_);
    if (a == source.end() || b == source.end()) return;
    const double a_us = a->second.PerIteration() * 1e6, b_us = b->second.PerIteration() * 1e6;
    if (b_us <= 0) return;
    std::printf("%s: %.3fx (%.1f us vs %.1f us per %s)\n", label_.c_str(), a_us / b_us, a_us, b_us,
                unit_.c_str());
  }

 private:
  struct Total {
    double seconds = 0, iterations = 0;
    double PerIteration() const { return iterations > 0 ? seconds / iterations : 0; }
  };
  const std::string a_, b_, label_, unit_;
  std::map<std::string, Total> totals_, means_;
};

// Runs the benchmarks of the command line, then prints the ratio of benchmark a over b.
inline int RunWithRatio(int argc, char** argv, std::string a, std::string b, std::string label,
                        std::string unit) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(a), std::move(b), std::move(label), std::move(unit));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}

}  // namespace larkspire::bench
