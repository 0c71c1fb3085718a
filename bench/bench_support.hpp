#pragma once

// What the bench programs share: running the benchmarks with the console
// report, and keeping their times for the ratios each program prints.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::bench {

// Each run's real time under its full name, and the median of a repeated
// benchmark under its function name as well.
class Times {
 public:
  void keep(const benchmark::BenchmarkReporter::Run& run) {
    times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    if (run.aggregate_name == "median") times_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }

  // The time of a run; 0 where it did not run.
  [[nodiscard]] double operator[](const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  // The first time over the second; none where either did not run.
  [[nodiscard]] std::optional<double> ratio(const std::string& over, const std::string& under) const {
    auto a = times_.find(over);
    auto b = times_.find(under);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks the command line picks, each reported on
// the console, and returns their times.
inline Times run_benchmarks(int argc, char** argv) {
  class Reporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto& run : runs) times.keep(run);
    }
    Times times;
  };
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.times;
}

// The best of `rounds` runs of each of two measures, taken in turn: their
// milliseconds, or none when a run failed (a negative time).
template <class Ours, class Peer>
std::optional<std::pair<double, double>> best_of(int rounds, Ours ours, Peer peer) {
  std::pair<double, double> best{1e300, 1e300};
  for (int i = 0; i < rounds; ++i) {
    const double a = ours();
    const double b = peer();
    if (a < 0 || b < 0) return std::nullopt;
    best = {std::min(best.first, a), std::min(best.second, b)};
  }
  return best;
}

}  // namespace velmoran::bench
