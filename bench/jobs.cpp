// Start-to-exit of a shell command through the job runner (log file, pidfd
// watch on the runtime, registry) against a bare posix_spawn + waitpid of
// the same command, in one run. Prints the ratio; the target is <= 1.5.

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>


#include <fmt/format.h>

#include "agent/tools/tools_test_support.hpp"
#include "bench_support.hpp"
#include "agent/tools/shell.hpp"

// Passed to posix_spawn below so that the bare child gets this process's environment; a null there
// would not mean "inherit".
extern char** environ;

namespace {

using namespace velmoran::agent::tools;
using namespace velmoran::agent::tools::testing;

// The count becomes part of the benchmark names ("iterations:1000"), which main looks up as
// strings. Change it here and there together, or the ratio is not found and nothing is printed.
constexpr int kCommands = 1000;

void BM_JobRunner(benchmark::State& state) {
  TempDir dir;
  auto session = std::make_shared<FakeSession>(dir.path());
  Runtime runtime;
  for (auto _ : state) {
    auto job = runtime.run(start_job(*session, session->working_directory(), "true"));
    if (!job) {
      state.SkipWithError(job.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(runtime.run(wait_job(*job)));
    // The job's entry and its log are removed on every pass, so that neither the registry nor the
    // folder grows over the 1000 runs. This cleanup is inside the timed loop and counts against
    // the runner.
    session->job_registry().remove_job((*job)->id);
    std::filesystem::remove((*job)->log_path);
  }
}

// The shell is looked up and the arguments are built before the loop, so a pass is only the spawn
// and the wait.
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
    // posix_spawn returns the error number itself, so zero is success.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    // Waiting marks the end of the command and also reaps the child; without it, zombies would
    // pile up from pass to pass.
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

// The command runs in a child process, which this process's CPU time would miss, so wall time is
// compared. UseRealTime also adds the "/real_time" that main's names end with.
BENCHMARK(BM_JobRunner)->Iterations(kCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSpawn)->Iterations(kCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("BM_JobRunner/iterations:1000/real_time", "BM_BareSpawn/iterations:1000/real_time")) {
    fmt::print("job runner / bare spawn: {:.2f} (target <= 1.5)\n", *r);
  }
  return 0;
}
