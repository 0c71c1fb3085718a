// The check every tool call makes that its authorization is still in force
// (session_manifest_in_force), from 8 threads that share one capability
// manifest, each with a context of its own, against the floor of that
// work: the same threads taking the two locks it needs (its context's, then
// the shared manifest's) and reading the two clocks, in the same run.
// Prints the ratio; the aim is at most 1.5x.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "bench_support.hpp"
#include "driver/authorization/context.hpp"

namespace {

using namespace quv::authorization;

constexpr int kThreads = 8;

std::shared_ptr<const CapabilityManifest> shared_manifest() {
  static const auto manifest = [] {
    auto m = std::make_shared<CapabilityManifest>();
    m->allowed_tools = {"click"};
    m->expires_at = static_cast<UnixMillis>(velmoran::time::wall_ms()) + 86'400'000;
    m->idle_timeout_seconds = 3600;
    m->activity = std::make_shared<ManifestActivity>(std::chrono::steady_clock::now());
    return std::shared_ptr<const CapabilityManifest>(m);
  }();
  return manifest;
}

void in_force(benchmark::State& state) {
  AuthorizationContext context;
  context.manifest = shared_manifest();
  context.idle_lifetime = std::chrono::hours(1);
  context.last_activity = std::make_shared<ActivityStamp>(std::chrono::steady_clock::now());
  context.idle_latch = std::make_shared<Latch>();
  context.monotonic_deadline = std::chrono::steady_clock::now() + std::chrono::hours(24);
  std::size_t refused = 0;
  for (auto _ : state) refused += session_manifest_in_force(context).has_value();
  if (refused) state.SkipWithError("a check refused");
}

struct Stamp {
  std::mutex mutex;
  std::chrono::steady_clock::time_point at;
};

void two_locks(benchmark::State& state) {
  static Stamp shared;
  Stamp own;
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmoran::time::wall_ms());
    {
      std::lock_guard lock(own.mutex);
      own.at = now;
    }
    std::lock_guard lock(shared.mutex);
    shared.at = now;
  }
}

BENCHMARK(in_force)->Threads(kThreads)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(two_locks)->Threads(kThreads)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("in_force", "two_locks")) {
    std::printf("%-52s %.2fx (aim <= 1.5x)\n", "8 threads, one manifest: in force / two locks", *r);
  }
}
