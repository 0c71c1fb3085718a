// The command documentation document, built from its constant table as the
// parser does on every run, against reading the compact text of the same
// completed document back with base's reader: building must cost less than
// half of reading, so no copy of the document is kept or shipped as text.
// The ratio is the best of 20 rounds, the two sides timed in turn so a
// loaded machine slows both alike; printed with its target.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json_tree.hpp"
#include "bench_support.hpp"
#include "driver/cli/command_docs.hpp"

namespace {

const std::string& text() {
  static const std::string t = velmoran::json::write_sorted(quv::cli::complete_cli_docs());
  return t;
}

void complete() { benchmark::DoNotOptimize(quv::cli::complete_cli_docs()); }
void read_back() { benchmark::DoNotOptimize(velmoran::json::parse_tree(text())); }

void complete_cli_docs(benchmark::State& state) {
  for (auto _ : state) complete();
}
BENCHMARK(complete_cli_docs);

void parse_tree(benchmark::State& state) {
  for (auto _ : state) read_back();
}
BENCHMARK(parse_tree);

// Milliseconds for 200 runs of `body`.
template <class Body>
double ms_of(Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("completed document: %zu bytes of compact text\n", text().size());
  velmoran::bench::run_benchmarks(argc, argv);
  auto best = velmoran::bench::best_of(20, [] { return ms_of(complete); }, [] { return ms_of(read_back); });
  if (best) {
    std::printf("%-60s %.2fx (aim <= 0.5x)\n", "complete_cli_docs / parse_tree of its text, best of 20 in turn",
                best->first / best->second);
  }
}
