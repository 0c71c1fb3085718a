// The version-control status of a git repository as the service reads it
// (five commands through the runner: the jj probe, then git's kind, status,
// branch and refs) against a shell script running the same commands, in
// one run. Prints the ratio; the target is <= 1.3.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "service/vcs/repo.hpp"
#include "service/vcs/runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace vcs = velmoran::service::vcs;

constexpr int kReads = 200;

constexpr std::string_view kScript = R"(cd "$1" || exit 1
jj root --ignore-working-copy >/dev/null 2>&1
git rev-parse --show-toplevel >/dev/null || exit 0
git status --porcelain
git branch --show-current
git for-each-ref '--format=%(refname:short)' refs/heads refs/tags
)";

// A repository with a little history, a few branches and tags, and an
// uncommitted change.
struct Repo {
  Repo() {
    fs::remove_all(root);
    fs::create_directories(path);
    std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n";
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    git({"init", "-q", "-b", "main"});
    for (int i = 0; i < 50; ++i) std::ofstream(path / fmt::format("file{}.txt", i)) << "line " << i << "\n";
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
    for (int i = 0; i < 10; ++i) {
      git({"branch", fmt::format("topic-{}", i)});
      git({"tag", fmt::format("v0.{}", i)});
    }
    std::ofstream(path / "file1.txt") << "changed\n";
    std::ofstream(root / "status.sh") << kScript;
  }
  ~Repo() { fs::remove_all(root); }
  void git(const std::vector<std::string>& args) const { (void)vcs::run_vcs("git", path, args); }

  fs::path root = fs::temp_directory_path() / "bench_vcs";
  fs::path path = root / "repo";
};

Repo& repo() {
  static Repo made;
  return made;
}

void BM_VcsStatus(benchmark::State& state) {
  const auto& r = repo();
  for (auto _ : state) {
    auto status = vcs::read_status(r.path);
    if (!status.vcs) {
      state.SkipWithError("the repository was not seen as git");
      return;
    }
    benchmark::DoNotOptimize(status);
  }
}

void BM_ShellScript(benchmark::State& state) {
  const auto& r = repo();
  const std::vector<std::string> argv = {"bash", (r.root / "status.sh").string(), r.path.string()};
  for (auto _ : state) {
    auto run = velmoran::proc::run_capture(argv, std::chrono::minutes(1));
    if (!run || run->exit_code != 0) {
      state.SkipWithError("the script failed");
      return;
    }
    benchmark::DoNotOptimize(run->output);
  }
}

BENCHMARK(BM_VcsStatus)->Iterations(kReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellScript)->Iterations(kReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio(fmt::format("BM_VcsStatus/iterations:{}/real_time", kReads),
                              fmt::format("BM_ShellScript/iterations:{}/real_time", kReads))) {
    fmt::print("vcs_status / shell script: {:.2f} (target <= 1.3)\n", *r);
  }
  return 0;
}
