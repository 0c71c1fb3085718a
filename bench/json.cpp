// The JSON core against Boost.JSON on a host's biggest routine frame: a
// `threads` push of 2000 thread rows (about 1.4 MB). Prints our time over
// Boost's for reading and writing; the aims are at most 1.5 for reading and
// 1.0 for writing.

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cstdio>
#include <random>
#include <string>

#include "base/json.hpp"
#include "bench_support.hpp"

namespace {

using velmoran::json::Document;
using velmoran::json::Writer;

// The fixed seed and plain modulo draws, with no library distribution, give the same rows on every
// run. All values come from one generator, so an added, removed or moved draw changes all that
// follow it.
std::string threads_push() {
  std::mt19937_64 rng(42);
  // Gives 0 to n - 1, so pick(8) == 0 holds for about one row in eight.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto id = [&] {
    // Sixteen hex digits and the ending zero byte. The format pads with zeros, so the value 255
    // still takes 16 digits, ending in "ff".
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return std::string(buf);
  };
  // Null about one time in three. The caller has made `s` by then, so an id passed in uses up a
  // draw even when null is written.
  auto maybe_string = [&](Writer& w, std::string s) {
    if (pick(3) == 0) {
      w.null();
    } else {
      w.string(s);
    }
  };
  // The same for times, with null about every second time.
  auto maybe_time = [&](Writer& w, std::int64_t t) {
    if (pick(2) == 0) {
      w.null();
    } else {
      w.i64(t);
    }
  };
  // The quotes, line break and accented letters make both sides handle escapes and multi-byte
  // UTF-8, not just plain ASCII.
  const char* names[] = {"Fix the flaky upload test in the sync worker",
                         "Refactor the settings page so \"advanced\" options fold away",
                         "Investigate why the build cache misses on CI\nafter the toolchain bump",
                         "Écrire la documentation de l'API des projets",
                         "Add a retry with backoff to the model proxy client"};
  Writer w;
  w.begin_object();
  w.key("type");
  w.string("threads");
  w.key("reply_to");
  w.null();
  w.key("threads");
  w.begin_array();
  for (int k = 0; k < 2000; ++k) {
    std::int64_t created = 1765000000000 + static_cast<std::int64_t>(pick(100000000000));
    w.begin_object();
    // The comma operator keeps a key and its value on one line and in order. Each key must be
    // followed by exactly one value, or the document is malformed.
    w.key("id"), w.string(id());
    w.key("project_id"), maybe_string(w, id());
    w.key("cwd"), w.string("/home/dev/src/project-" + std::to_string(pick(40)) + "/api");
    w.key("name"), maybe_string(w, names[pick(5)]);
    w.key("model"), maybe_string(w, "large-model-2026-05");
    w.key("effort"), maybe_string(w, "high");
    w.key("created_at"), w.i64(created);
    // The added amount is never negative, so a thread is never updated before it was created.
    w.key("updated_at"), w.i64(created + static_cast<std::int64_t>(pick(1000000000)));
    w.key("entry_count"), w.u64(pick(5000));
    w.key("running_since"), maybe_time(w, created + 5000);
    w.key("last_run_ms"), maybe_time(w, static_cast<std::int64_t>(pick(600000)));
    w.key("archived"), w.boolean(pick(4) == 0);
    w.key("asks"), w.begin_array();
    // About one row in eight has a single ask; the others write an empty array, so the key is
    // present in every row.
    if (pick(8) == 0) {
      w.begin_object();
      w.key("id"), w.string(id());
      w.key("questions"), w.begin_array(), w.string("Which branch should the fix go to?"), w.end_array();
      w.end_object();
    }
    w.end_array();
    w.key("workspace"), maybe_string(w, "/home/dev/.workspaces/" + id());
    w.key("workspace_missing"), w.boolean(false);
    w.key("parent_id"), maybe_string(w, id());
    w.key("snoozed"), w.boolean(pick(10) == 0);
    w.key("pinned"), w.boolean(pick(10) == 0);
    w.key("seen_at"), maybe_time(w, created + 1000);
    w.key("pinned_entries"), w.begin_array();
    // The draw is made once, when the loop starts, so a row has zero, one or two pinned ids.
    for (auto n = pick(3); n > 0; --n) w.string(id());
    w.end_array();
    w.key("prompted_at"), maybe_time(w, created + 2000);
    w.key("jobs"), w.u64(pick(3));
    w.key("free_jobs"), w.u64(pick(2));
    w.key("spend"), w.begin_object();
    w.key("input"), w.u64(pick(5000000));
    w.key("output"), w.u64(pick(200000));
    w.key("cached"), w.u64(pick(4000000));
    // Six decimals below 100: a draw of 12345678 is written as 12.345678, which makes number
    // formatting and parsing deal with real fractions.
    w.key("cost"), w.f64(static_cast<double>(pick(100000000)) / 1e6);
    w.end_object();
    // The key stands alone because either an object or a null follows it.
    w.key("forked_from");
    if (pick(6) == 0) {
      w.begin_object();
      w.key("thread_id"), w.string(id());
      w.key("entry_id"), w.string(id());
      w.end_object();
    } else {
      w.null();
    }
    w.key("locked"), w.boolean(false);
    w.key("setup"), maybe_string(w, "cloning");
    w.key("compacting_since"), maybe_time(w, created + 3000);
    w.key("screen"), w.boolean(pick(20) == 0);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).str();
}

// Built on the first call and then shared, so every benchmark works on the same bytes. Later calls
// only return the reference.
const std::string& text() {
  static const std::string t = threads_push();
  return t;
}

// The copy is made with the timer paused, as boost_parse needs none. `doc` is destroyed at the end
// of each pass with the timer running, so freeing the tree counts, as it does for Boost.
void ours_parse(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text();  // the reader owns its text
    state.ResumeTiming();
    auto doc = Document::parse(std::move(copy));
    benchmark::DoNotOptimize(doc);
  }
  // Passes times document size lets the library report bytes per second beside the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Boost reads straight from the shared text and builds a tree of its own, which is also freed
// inside the timing.
void boost_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The parse is outside the loop. Each pass uses a new Writer, so growing the output buffer is part
// of the cost, as it is for the fresh string that boost_serialize gets.
void ours_write_tree(benchmark::State& state) {
  auto doc = Document::parse(text());
  for (auto _ : state) {
    Writer w;
    w.value(doc->root());
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Here our Writer walks Boost's own tree, the same input that boost_serialize has, so the row
// compares the writing alone; ours_write_tree starts from our Document instead.
void ours_write_value(benchmark::State& state) {
  auto v = boost::json::parse(text());
  for (auto _ : state) {
    Writer w;
    w.value(v);
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The baseline of both write rows in main.
void boost_serialize(benchmark::State& state) {
  auto v = boost::json::parse(text());
  for (auto _ : state) {
    auto s = boost::json::serialize(v);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Medians of five runs, so that a busy machine skews the ratios less.
#define VELMORAN_JSON_BENCH(f) \
  BENCHMARK(f)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
// The function names become the benchmark names, which main repeats as strings; a rename must be
// made in both places.
VELMORAN_JSON_BENCH(ours_parse);
VELMORAN_JSON_BENCH(boost_parse);
VELMORAN_JSON_BENCH(ours_write_tree);
VELMORAN_JSON_BENCH(ours_write_value);
VELMORAN_JSON_BENCH(boost_serialize);

}  // namespace

int main(int argc, char** argv) {
  // This call also builds the document, before any benchmark can start its timer.
  std::printf("document: %zu bytes\n", text().size());
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // Prints nothing when either time is absent, for instance when a filter on the command line left
  // that benchmark out. The aim is only printed and does not affect the exit status.
  auto ratio = [&](const char* label, const char* ours, const char* theirs, double aim) {
    if (auto r = times.ratio(ours, theirs)) std::printf("%-44s %.2fx (aim <= %.1fx)\n", label, *r, aim);
  };
  ratio("read: Document::parse / boost::json::parse", "ours_parse", "boost_parse", 1.5);
  ratio("write tree: Writer / boost::json::serialize", "ours_write_tree", "boost_serialize", 1.0);
  ratio("write value: Writer / boost::json::serialize", "ours_write_value", "boost_serialize", 1.0);
}
