// The driver contract on a large window state: 2,000 elements and 500
// observation rows (about 540 kB), read as a typed record and written back,
// against Boost.JSON parsing and serialising the same text in the same run;
// and our schema validator against ajv in Node on the same published schema
// and instance. Prints the ratios; the aims are at most 1.5 for reading plus
// writing, and at least 1 for the validator's speed over ajv's.

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "driver/contract/validator.hpp"
#include "driver/contract/windows.hpp"
#include "base/test_paths.hpp"

namespace {

namespace json = velmoran::json;
using namespace quv::contract;

// The fixed seed makes every call build the same state, which the byte counts below rely on. The
// draws share one sequence, so adding, removing or moving a pick changes the values drawn after
// it.
WindowStateOutput big_state() {
  std::mt19937_64 rng(42);
  // Yields 0 to n - 1. n must not be zero, as the remainder would then be undefined.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  const char* roles[] = {"button", "edit", "list item", "menu item", "check box", "link"};
  WindowStateOutput s;
  s.pid = 4242;
  s.window_id = 723456;
  s.snapshot_id = "s0000abcd";
  s.app_name = "Editor";
  s.window_title = "notes.txt - Editor";
  s.elements.emplace();
  for (std::uint64_t k = 0; k < 2000; ++k) {
    WindowElement e;
    e.element_index = k;
    e.role = roles[pick(6)];
    e.depth = static_cast<std::uint32_t>(pick(25));
    e.element_token = "s0000abcd:" + std::to_string(k);
    // About one label in four carries quotes and a non-ASCII letter, so the writers have to escape
    // and the readers to unescape.
    e.label = "Item " + std::to_string(k) + (pick(4) == 0 ? " \"quoted\" \u00e9" : "");
    if (pick(3) == 0) e.value = std::to_string(pick(100000));
    e.enabled = pick(8) != 0;
    // The first draw decides whether the field is present, the second its value. Optional fields
    // are thus set on some elements and absent on others.
    if (pick(2)) e.selected = pick(2) == 0;
    if (e.role == "edit") e.is_password = false;
    e.actions = std::vector<std::string>{"invoke"};
    if (pick(3) == 0) e.actions->push_back("focus");
    // Drawing below k makes each parent come earlier in the list, so there are no cycles. Element
    // 0 has no parent, which also keeps pick from being called with 0, and element 1 always gets
    // parent 0.
    if (k > 0) e.parent_index = pick(k);
    e.frame = ElementFrame{double(pick(1920)), double(pick(1080)), double(pick(400)) + 0.5,
                           double(pick(60))};
    s.elements->push_back(std::move(e));
  }
  s.observations.emplace();
  for (std::uint32_t k = 0; k < 500; ++k) {
    // The value holds U+200E, an invisible direction mark that takes three bytes in UTF-8, so
    // these rows are not plain ASCII either.
    s.observations->push_back({"text", static_cast<std::uint32_t>(pick(25)),
                               "Label " + std::to_string(k), "value\u200e " + std::to_string(k),
                               ElementFrame{double(pick(1920)), double(pick(1080)), 120, 18},
                               pick(2000), pick(5) == 0});
  }
  s.element_count = s.total_element_count = s.returned_element_count = 2000;
  s.elements_complete = true;
  s.tree_format = "elements";
  s.screenshot_width = 1920;
  s.screenshot_height = 1080;
  s.screenshot_mime_type = "image/png";
  s.window_bounds = WindowBounds{0, 0, 1920, 1080};
  return s;
}

// Built on the first call and shared afterwards, so every reader gets the same bytes. main prints
// its size before running the benchmarks, which keeps the building out of the timed loops.
const std::string& text() {
  static const std::string t = json::write(big_state());
  return t;
}

// The record is created and destroyed within each iteration, so freeing it is timed along with the
// reading. DoNotOptimize keeps the compiler from dropping the unused result.
void ours_read(benchmark::State& state) {
  for (auto _ : state) {
    auto s = json::read_text<WindowStateOutput>(text());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The state is built before the loop, so only the writing is timed. It equals the one behind
// text(), so text().size() is also the number of bytes written each time.
void ours_write(benchmark::State& state) {
  const auto s = big_state();
  for (auto _ : state) {
    auto out = json::write(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void boost_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Parsing happens once, outside the timed loop. The byte rate uses the size of our text, as in the
// other three, so the rates share one base.
void boost_serialize(benchmark::State& state) {
  const auto v = boost::json::parse(text());
  for (auto _ : state) {
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Compiling the schema and parsing the instance stay outside the loop, so the time is that of
// is_valid alone on an already parsed value.
void ours_validate(benchmark::State& state) {
  const auto validator = SchemaValidator::compile(window_state_output_schema());
  const auto instance = boost::json::parse(text());
  for (auto _ : state) {
    bool ok = validator->is_valid(instance);
    benchmark::DoNotOptimize(ok);
  }
}

// Runs each benchmark five times and reports only the aggregates, not the single runs. The unit
// matters as well: main prints ours_validate as microseconds next to ajv's figure.
#define QUV_CONTRACT_BENCH(f) \
  BENCHMARK(f)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
QUV_CONTRACT_BENCH(ours_read);
QUV_CONTRACT_BENCH(ours_write);
QUV_CONTRACT_BENCH(boost_parse);
QUV_CONTRACT_BENCH(boost_serialize);
QUV_CONTRACT_BENCH(ours_validate);

// Microseconds per validation in ajv, timed by the Node script itself; none
// when Node or ajv is missing.
std::optional<double> ajv_validate_us() {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("quv-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The unnamed streams are destroyed at the end of their statements, which flushes and closes
  // both files before node is started to read them.
  std::ofstream(dir / "schema.json") << json::write_sorted(window_state_output_schema());
  std::ofstream(dir / "instance.json") << text();
  std::string src = ::velmoran::test_support::source_dir();
  std::string cmd = "node " + src + "/bench/driver_contract_ajv.mjs " + src + "/tests/peers " +
                    (dir / "schema.json").string() + " " + (dir / "instance.json").string();
  auto us = velmoran::bench::number_printed_by(cmd);
  // Must come after the script has run, since it reads both files from this directory.
  fs::remove_all(dir);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("window state: %zu bytes\n", text().size());
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("ours_read", "boost_parse")) {
    std::printf("%-52s %.2fx\n", "read: read_text<WindowStateOutput> / boost parse", *r);
  }
  if (auto r = times.ratio("ours_write", "boost_serialize")) {
    std::printf("%-52s %.2fx\n", "write: json::write / boost serialize", *r);
  }
  // Adds the times before dividing, so the slower operation weighs more. Ours at 300 + 200 us
  // against 250 + 250 us prints 1.00x, though the separate ratios are 1.20x and 0.80x.
  double ours = times["ours_read"] + times["ours_write"];
  double theirs = times["boost_parse"] + times["boost_serialize"];
  if (ours > 0 && theirs > 0) {
    std::printf("%-52s %.2fx (aim <= 1.5x)\n", "read + write / boost parse + serialize", ours / theirs);
  }
  double validate = times["ours_validate"];
  // ajv's time is on top here, so above 1 means ours is faster: 40 us against ajv's 60 us prints
  // 1.50x.
  if (auto ajv = ajv_validate_us(); ajv && validate > 0) {
    std::printf("%-52s ours %.0f us, ajv %.0f us: %.2fx (aim >= 1x)\n",
                "validate: speed over ajv", validate, *ajv, *ajv / validate);
  } else {
    std::printf("validate: ajv did not run (node and tests/peers/node_modules are needed)\n");
  }
}
