// Start-to-exit of a shell command through the job runner (log file, pidfd
// watch on the runtime, registry) against a bare posix_spawn + waitpid of
// the same command, in one run. Prints the ratio; the target is <= 1.5.

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <map>

#include <fmt/format.h>

#include "agent/tools/session_fixture.hpp"
#include "agent/tools/shell.hpp"

extern char** environ;

namespace {

using namespace velmoran::agent::tools;
using namespace velmoran::agent::tools::testing;

constexpr int kCommands = 1000;

void BM_JobRunner(benchmark::State& state) {
  TempDir dir;
  auto session = std::make_shared<FakeSession>(dir.path());
  Runtime runtime;
  for (auto _ : state) {
    auto job = start_job(runtime.io().get_executor(), *session, session->working_directory(), "true");
    if (!job) {
      state.SkipWithError(job.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(runtime.run(wait_job(*job)));
    session->job_registry().remove_job((*job)->id);
    std::filesystem::remove((*job)->log_path);
  }
}

void BM_BareSpawn(benchmark::State& state) {
  auto bash = find_bash();
  if (!bash) {
    state.SkipWithError(bash.error().full().c_str());
    return;
  }
  std::string program = bash->program.string();
  char* argv[] = {program.data(), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

BENCHMARK(BM_JobRunner)->Iterations(kCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSpawn)->Iterations(kCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's time per command for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) per_command[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_command;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto runner = reporter.per_command.find("BM_JobRunner/iterations:1000/real_time");
  auto bare = reporter.per_command.find("BM_BareSpawn/iterations:1000/real_time");
  if (runner != reporter.per_command.end() && bare != reporter.per_command.end() && bare->second > 0) {
    fmt::print("job runner / bare spawn: {:.2f} (target <= 1.5)\n", runner->second / bare->second);
  }
  return 0;
}
