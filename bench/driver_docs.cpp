// The command documentation document, built from its constant table as the
// parser does on every run, against reading the compact text of the same
// completed document back with base's reader: building must cost less than
// half of reading, so no copy of the document is kept or shipped as text.
// Prints the ratio with its target.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/json_tree.hpp"
#include "bench_support.hpp"
#include "driver/app/command_docs.hpp"

namespace {

const std::string& text() {
  static const std::string t = velmoran::json::write_sorted(quv::app::complete_cli_docs());
  return t;
}

void complete(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quv::app::complete_cli_docs());
}
BENCHMARK(complete)->Name("complete_cli_docs");

void read_back(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmoran::json::parse_tree(text()));
}
BENCHMARK(read_back)->Name("parse_tree");

}  // namespace

int main(int argc, char** argv) {
  std::printf("completed document: %zu bytes of compact text\n", text().size());
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("complete_cli_docs", "parse_tree")) {
    std::printf("%-52s %.2fx (aim <= 0.5x)\n", "complete_cli_docs / parse_tree of its text", *r);
  }
}
