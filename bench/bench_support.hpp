#pragma once

// What the bench programs share: a console reporter that keeps the times of
// the runs for the ratios each program prints after them.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::bench {

// Keeps each run's real time under its full name, and the median of a
// repeated benchmark under its function name as well.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (run.aggregate_name == "median") times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }

  // The first time over the second; none where either did not run.
  [[nodiscard]] std::optional<double> ratio(const std::string& over, const std::string& under) const {
    auto a = times.find(over);
    auto b = times.find(under);
    if (a == times.end() || b == times.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

  std::map<std::string, double> times;
};

}  // namespace velmoran::bench
