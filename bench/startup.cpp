// Time from exec to "service started": on an empty data folder, and on a
// service.db of about 100 MB. Each is printed as a ratio to the sqlite3
// shell opening the same file in WAL mode in the same iteration.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "../tests/e2e/service_harness.hpp"

namespace velmoran::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the service, returns the seconds until it logged "service started".
double time_service_start(const Sandbox& box) {
  auto start = Clock::now();
  Process service(box.argv(), box.env({{"VELMORAN_BIND", "127.0.0.1"}, {"VELMORAN_PORT", std::to_string(free_port())}}));
  if (!service.wait_for("service started")) throw std::runtime_error("no start: " + service.err());
  double took = seconds_since(start);
  service.signal(SIGINT);
  service.wait();
  return took;
}

double time_sqlite_open(const Sandbox& box) {
  auto start = Clock::now();
  sqlite(box.db(), "PRAGMA journal_mode=WAL; SELECT 1");
  return seconds_since(start);
}

void report(benchmark::State& state, double service, double shell) {
  state.counters["ratio_to_sqlite3"] = benchmark::Counter(service / shell, benchmark::Counter::kAvgIterations);
}

void BM_StartOnEmptyDataFolder(benchmark::State& state) {
  double service_total = 0;
  double shell_total = 0;
  for (auto _ : state) {
    Sandbox box;
    double took = time_service_start(box);
    state.SetIterationTime(took);
    service_total += took;
    Sandbox fresh;
    std::filesystem::create_directories(fresh.data());
    shell_total += time_sqlite_open(fresh);
  }
  report(state, service_total, shell_total);
}

void BM_SecondStartOn100MB(benchmark::State& state) {
  Sandbox box;
  time_service_start(box);
  sqlite(box.db(),
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) "
         "INSERT INTO blobs SELECT 'b' || x, 'application/octet-stream', randomblob(1000000) FROM n; "
         "PRAGMA wal_checkpoint(TRUNCATE);");
  double service_total = 0;
  double shell_total = 0;
  for (auto _ : state) {
    double took = time_service_start(box);
    state.SetIterationTime(took);
    service_total += took;
    shell_total += time_sqlite_open(box);
  }
  state.counters["db_mb"] = static_cast<double>(std::filesystem::file_size(box.db())) / 1e6;
  report(state, service_total, shell_total);
}

BENCHMARK(BM_StartOnEmptyDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SecondStartOn100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace velmoran::e2e

int main(int argc, char** argv) {
  // Beside build/<preset>/bench lies build/<preset>/src with the programs.
  if (std::getenv("VELMORAN_BIN_DIR") == nullptr) {
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
      auto dir = std::filesystem::path(self).parent_path().parent_path() / "src";
      ::setenv("VELMORAN_BIN_DIR", dir.c_str(), 1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
