// telemetry_enabled_state, which every tool call asks, with both of its
// files present (the shared config.toml and the driver's config.json),
// against opening and reading the same two files whole, in one run. The
// target is <= 1.3x.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_support.hpp"
#include "driver/telemetry/consent.hpp"

namespace {

namespace stdfs = std::filesystem;

struct Home {
  stdfs::path dir;
  Home() {
    std::string templ = (stdfs::temp_directory_path() / "quv-telemetry-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    stdfs::create_directories(dir / ".quv");
    stdfs::create_directories(dir / ".quv-driver");
    std::ofstream(dir / ".quv" / "config.toml") << "[telemetry]\nenabled = true\n\n[ui]\ntheme = \"dark\"\n";
    std::ofstream(dir / ".quv-driver" / "config.json")
        << R"({"cursor": {"theme": "quv.default", "motion": {"style": "glide"}}, "telemetry_enabled": true})";
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* v : {"DO_NOT_TRACK", "QUV_DRIVER_RS_TELEMETRY_ENABLED", "QUV_TELEMETRY_ENABLED", "QUV_TELEMETRY",
                          "QUV_HOME", "QUV_DRIVER_TELEMETRY_HOME"}) {
      ::unsetenv(v);
    }
  }
  ~Home() { stdfs::remove_all(dir); }
};

const Home& home() {
  static const Home h;
  return h;
}

void enabled_state(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto s = quv::telemetry::telemetry_enabled_state();
    if (!s.enabled) state.SkipWithError("telemetry read as off");
    benchmark::DoNotOptimize(s);
  }
}

void read_both_files(benchmark::State& state) {
  const auto& h = home();
  for (auto _ : state) {
    for (const auto& file : {h.dir / ".quv" / "config.toml", h.dir / ".quv-driver" / "config.json"}) {
      std::ifstream in(file, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      benchmark::DoNotOptimize(text);
    }
  }
}

BENCHMARK(enabled_state);
BENCHMARK(read_both_files);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("enabled_state", "read_both_files")) {
    std::printf("%-60s %.2fx (target <= 1.3x)\n", "telemetry_enabled_state / reading its two files", *r);
  }
  return 0;
}
