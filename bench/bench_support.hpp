#pragma once

// What the bench programs share: running the benchmarks with the console
// report, and keeping their times for the ratios each program prints.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::bench {

// Milliseconds of wall time since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The middle of a set of run times.
inline double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The median milliseconds of `runs` runs of `once`.
template <class F>
double median_ms(int runs, F&& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    times.push_back(ms_since(start));
  }
  return median(std::move(times));
}

// The thread list's statement as storage runs it, for the benches that step
// it bare beside the list.
inline constexpr const char* kThreadListQuery =
    "SELECT t.id, p.id, t.cwd, t.name, t.model, t.effort, t.created_at, t.updated_at, "
    "t.entry_count, t.archived_at IS NOT NULL, t.last_run_ms, t.workspace, t.parent_id, "
    "t.snoozed_at IS NOT NULL AND t.updated_at <= t.snoozed_at, t.prompted_at, t.pinned, t.seen_at, "
    "t.spend_cost, t.spend_input, t.spend_output, t.spend_cached, t.forked_from, t.forked_at, t.locked, t.rowid "
    "FROM threads t LEFT JOIN projects p ON p.id = t.project_id AND p.deleted_at IS NULL "
    "ORDER BY t.updated_at DESC, t.rowid DESC";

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

// The first number a command prints: a peer's own timing, run in the same
// sitting. None when it did not run or printed none.
inline std::optional<double> number_printed_by(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  double value = 0;
  const bool got = pipe && std::fscanf(pipe, "%lf", &value) == 1;
  if (pipe) ::pclose(pipe);
  if (!got) return std::nullopt;
  return value;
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

// The median of `rounds` ratios of the milliseconds of `over` to those of
// `under`, timed in turn round after round, so that load from other work
// slows both alike; none when a run failed (answered false).
template <class Over, class Under>
std::optional<double> median_ratio_in_turn(int rounds, Over over, Under under) {
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!over()) return std::nullopt;
    const double a = ms_since(start);
    start = std::chrono::steady_clock::now();
    if (!under()) return std::nullopt;
    ratios.push_back(a / ms_since(start));
  }
  return median(std::move(ratios));
}

}  // namespace velmoran::bench
