// Unpacking a 256 MiB, 4,096-file extension archive made by GNU tar the way
// an install stages it (the archive hashed, each entry bounded, made
// owner-only, hashed while written and flushed, the manifest checked)
// against `tar -xzf` and `sha256sum` of every file, both on tmpfs, in the
// same run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "driver/extensions/archive.hpp"
#include "driver/extensions/owned.hpp"

namespace {

namespace stdfs = std::filesystem;

stdfs::path& folder() {
  static stdfs::path path;
  return path;
}

stdfs::path archive() { return folder() / "fixture/quv-perception.tar.gz"; }

void staged_install(benchmark::State& state) {
  for (auto _ : state) {
    const auto staging = folder() / "staging";
    stdfs::create_directory(staging);
    stdfs::permissions(staging, stdfs::perms::owner_all);
    quv::extensions::Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto read = quv::extensions::read_extension_archive(archive(), quv::extensions::kPerception, dir.get());
    if (!read) state.SkipWithError(read.error().full().c_str());
    benchmark::DoNotOptimize(read);
    state.PauseTiming();
    stdfs::remove_all(staging);
    state.ResumeTiming();
  }
}

void tar_and_sha256sum(benchmark::State& state) {
  const auto out = folder() / "peer";
  const std::string command = "tar -xzf " + archive().string() + " -C " + out.string() + " && find " + out.string() +
                              " -type f -exec sha256sum {} + > /dev/null";
  for (auto _ : state) {
    stdfs::create_directory(out);
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar or sha256sum failed");
    state.PauseTiming();
    stdfs::remove_all(out);
    state.ResumeTiming();
  }
}

BENCHMARK(staged_install)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(tar_and_sha256sum)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TMPDIR", "/dev/shm", 1);
  velmoran::test_support::TempDir dir;
  folder() = dir.path();
  const std::string make = "python3 " + ::velmoran::test_support::source_dir() + "/src/driver/extensions/extension_fixture.py " +
                           (dir.path() / "fixture").string() + " --files 4086 --file-size 65696 > /dev/null";
  if (std::system(make.c_str()) != 0) return 1;
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto ratio = times.ratio("staged_install", "tar_and_sha256sum")) {
    std::printf("staging a 256 MiB, 4096-file extension over tar -xzf and sha256sum: %.2fx (target <= 1.2x)\n", *ratio);
  }
  return 0;
}
