// A session call's admission and release (resolve_call_session and
// release_session_call) on 1, 4 and 16 threads, each thread on a key of its
// own, against an insert and erase in one mutex-guarded unordered_map on the
// same threads, in one run. Prints the ratio at each thread count; the
// target is <= 2x at every one.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "bench_support.hpp"
#include "driver/sessions/registry.hpp"

namespace {

using quv::sessions::Registry;

constexpr int kThreadCounts[] = {1, 4, 16};

std::string key_of(const benchmark::State& state) { return "bench-" + std::to_string(state.thread_index()); }

void registry(benchmark::State& state) {
  static Registry sessions;
  const std::string key = key_of(state);
  const std::string transport = key + ":mcp-bench";
  for (auto _ : state) {
    auto admitted = sessions.resolve_call_session({key, std::nullopt, transport, false, std::nullopt});
    if (!admitted) state.SkipWithError("a session call was refused");
    sessions.release_session_call(*admitted);
  }
}

void locked_map(benchmark::State& state) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::uint64_t> map;
  const std::string key = key_of(state);
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      map.emplace(key, 1);
    }
    std::lock_guard lock(mutex);
    map.erase(key);
  }
}

BENCHMARK(registry)->ThreadRange(1, 16)->RangeMultiplier(4)->UseRealTime();
BENCHMARK(locked_map)->ThreadRange(1, 16)->RangeMultiplier(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  for (int threads : kThreadCounts) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    if (auto r = times.ratio("registry" + suffix, "locked_map" + suffix)) {
      std::printf("%-60s %.2fx (target <= 2x)\n",
                  ("session admit + release / locked map insert + erase, " + std::to_string(threads) + " threads")
                      .c_str(),
                  *r);
    }
  }
}
