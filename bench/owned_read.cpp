// Reading a 1 MiB store file four folders deep through the owned-file reader
// (each folder opened below the last without following links, each checked
// owner-only, the file checked on its descriptor) against a plain open and
// read of the same path, in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "driver/extensions/owned.hpp"

namespace {

namespace stdfs = std::filesystem;

stdfs::path& folder() {
  static stdfs::path path;
  return path;
}

constexpr const char* kRelative = "a/b/c/d/payload.bin";

void owned_read(benchmark::State& state) {
  quv::extensions::Fd root(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto _ : state) {
    auto bytes = quv::extensions::read_owned_regular_file(root.get(), kRelative);
    if (!bytes) state.SkipWithError(bytes.error().full().c_str());
    benchmark::DoNotOptimize(bytes);
  }
}

void plain_read(benchmark::State& state) {
  const std::string path = (folder() / kRelative).string();
  for (auto _ : state) {
    std::string bytes(1u << 20, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t used = 0;
    for (ssize_t n; (n = ::read(fd, bytes.data() + used, bytes.size() - used)) > 0;) used += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(owned_read)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(plain_read)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  velmoran::test_support::TempDir dir;
  folder() = dir.path();
  if (!velmoran::fs::write_private_file(dir.path() / kRelative, std::string(1u << 20, 'x'))) return 1;
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto ratio = times.ratio("owned_read", "plain_read")) {
    std::printf("owned read over plain read of 1 MiB, four folders deep: %.2fx (target <= 1.5x)\n", *ratio);
  }
  return 0;
}
