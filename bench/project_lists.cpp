// The main pane's lists: every host's project groups and the Inbox order
// for 3 hosts x 200 projects and 10,000 threads, against building a hash
// map of the same ids and a stable sort of copies of the same rows by
// update time (target <= 3); and a host's thread index over 100,000
// threads against bare hash-map inserts of their ids (target <= 2).
// Printed; nothing is asserted.

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "desktop/shell/project_groups.hpp"
#include "desktop/shell/thread_pane.hpp"

namespace {

namespace shell = velmoran::desktop::shell;
namespace thread = velmoran::desktop::thread;
namespace protocol = velmoran::protocol;

// Times two shell operations, each beside a plain-container baseline that walks the same rows, and
// prints the two time ratios. summary() makes one deterministic row from an index. hosts() and
// many() build their data from it once, in function-local statics that every later pass reads
// unchanged, so both sides of a ratio see identical input. main() runs the registered benchmarks
// first and only then asks for ratios by benchmark name.
constexpr int kHosts = 3, kProjects = 200, kThreads = 10'000, kIndexThreads = 100'000;

protocol::ThreadSummary summary(int i, std::optional<std::string> project, std::optional<std::string> parent) {
  protocol::ThreadSummary t;
  // The last twelve hex digits hold i itself, so ids stay distinct even after the second group
  // wraps at 65536.
  t.id = fmt::format("01a2b3c4-{:04x}-7000-8000-{:012x}", i % 65536, i);
  t.project_id = std::move(project);
  t.parent_id = std::move(parent);
  t.cwd = fmt::format("/home/dev/src/project-{}", i % kProjects);
  t.name = fmt::format("Fix the flaky test in module {}", i);
  t.model = "anthropic/claude-model-large";
  t.created_at = 1'760'000'000'000 + i;
  // Scatters update times so that index order is not time order: i = 126 gives 997794, while i =
  // 127 gives 1005713 % 1000003 = 5710. The int product fits for the largest index used, 99999 *
  // 7919 = 791892081, but would overflow from about i = 271000.
  t.updated_at = 1'760'000'000'000 + (i * 7919) % 1'000'003;
  if (i % 23 == 0) t.running_since = t.updated_at;
  t.jobs = i % 31 == 0 ? 1 : 0;
  return t;
}

// Every host holds the same 200 origins, so each group has three members.
const std::vector<shell::HostEntry>& hosts() {
  static const std::vector<shell::HostEntry> out = [] {
    std::vector<shell::HostEntry> hs(kHosts);
    for (int h = 0; h < kHosts; ++h) {
      hs[h].name = fmt::format("host-{}", h);
      for (int p = 0; p < kProjects; ++p) {
        hs[h].projects.push_back(protocol::Project{fmt::format("{:08x}-p{}", h, p),
                                                   fmt::format("/home/dev/src/project-{}", p),
                                                   fmt::format("github.com/acme/project-{}", p), 0});
      }
      std::vector<protocol::ThreadSummary> rows;
      // Deals the thread indices out in turn, so host 1 gets 1, 4, 7 and so on, and no thread is
      // on two hosts. As 3 and 200 share no factor, each host still has threads in all 200
      // projects.
      for (int i = h; i < kThreads; i += kHosts) {
        const bool sub = i % 5 == 4;
        rows.push_back(summary(i, fmt::format("{:08x}-p{}", h, i % kProjects),
                               sub ? std::optional(summary(i - 1, {}, {}).id) : std::nullopt));
      }
      hs[h].threads.replace(std::move(rows));
    }
    return hs;
  }();
  return out;
}

void BM_GroupsAndInbox(benchmark::State& state) {
  const shell::GroupLinks links;
  for (auto _ : state) {
    auto groups = shell::build_project_groups(hosts(), links);
    std::vector<thread::ListedThread> all;
    for (const auto& h : hosts()) {
      // Each entry points at its row instead of copying it, so the rows must stay in place while
      // the list is in use.
      for (const auto& t : h.threads.rows()) all.push_back({h.name, &t, h.threads.has_busy_descendant(t.id)});
    }
    auto inbox = thread::inbox_threads(std::move(all));
    benchmark::DoNotOptimize(groups);
    benchmark::DoNotOptimize(inbox);
  }
}
BENCHMARK(BM_GroupsAndInbox)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_MapAndSortOfTheSameRows(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, std::size_t> ids;
    std::vector<std::pair<std::string, protocol::ThreadSummary>> rows;
    for (const auto& h : hosts()) {
      // The hosts share their origins, and emplace leaves an existing key alone, so this adds 200
      // keys in total, not 600.
      for (const auto& p : h.projects) ids.emplace(*p.origin, ids.size());
      for (const auto& t : h.threads.rows()) {
        ids.emplace(t.id, ids.size());
        rows.emplace_back(h.name, t);
      }
    }
    // Newest first; the projection compares update times alone, while the sort moves whole copied
    // rows.
    std::ranges::stable_sort(rows, std::greater{}, [](const auto& r) { return r.second.updated_at; });
    benchmark::DoNotOptimize(ids);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_MapAndSortOfTheSameRows)->Unit(benchmark::kMillisecond)->Repetitions(3);

const std::vector<protocol::ThreadSummary>& many() {
  static const std::vector<protocol::ThreadSummary> out = [] {
    std::vector<protocol::ThreadSummary> rows;
    rows.reserve(kIndexThreads);
    for (int i = 0; i < kIndexThreads; ++i) {
      // Makes families of four: 4 has no parent, and 5, 6 and 7 name 4 as theirs. A parent thus
      // precedes its children in the rows.
      rows.push_back(summary(i, {}, i % 4 ? std::optional(summary(i - i % 4, {}, {}).id) : std::nullopt));
    }
    return rows;
  }();
  return out;
}

void BM_ThreadIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shell::build_thread_index(many()));
}
BENCHMARK(BM_ThreadIndex)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_BareIdMap(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, std::size_t> ids;
    // The map starts empty and unreserved in each pass, so its growth and rehashing are part of
    // the baseline.
    for (std::size_t i = 0; i < many().size(); ++i) ids[many()[i].id] = i;
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_BareIdMap)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // A missing ratio drops its line, and a ratio over target still exits with 0.
  if (auto ratio = times.ratio("BM_GroupsAndInbox", "BM_MapAndSortOfTheSameRows")) {
    fmt::print("groups and Inbox order / map and sort of the same rows: {:.2f} (target <= 3)\n", *ratio);
  }
  if (auto ratio = times.ratio("BM_ThreadIndex", "BM_BareIdMap")) {
    fmt::print("thread index of {} threads / bare id map: {:.2f} (target <= 2)\n", kIndexThreads, *ratio);
  }
  return 0;
}
