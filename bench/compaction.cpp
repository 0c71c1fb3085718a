// Planning a local compaction of a large thread and writing its summary
// transcript, against copying the finished transcript.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "agent/turn/compaction.hpp"
#include "bench_support.hpp"

namespace {

using namespace velmoran;
using protocol::Block;
using protocol::Entry;

// The entries cycle through three kinds, so 2000 of them make 667 user messages, 667 replies and
// 666 results. Entry 1999 is a reply, and its call, call666, has no result.
constexpr std::size_t kEntries = 2000;
// Divided over the entries this gives 8388608 / 2000 = 4194 bytes of text each, rounded down.
constexpr std::size_t kTextBytes = 8 << 20;

// Turns of a user message, a reply that reads a file and its result.
const std::vector<Entry>& thread() {
  // Built on the first call and kept for the life of the process, so all runs plan over the same
  // entries.
  static const std::vector<Entry> log = [] {
    std::vector<Entry> out;
    const std::string chunk(kTextBytes / kEntries, 'x');
    for (std::size_t i = 0; i < kEntries; ++i) {
      Entry e;
      e.id = "entry" + std::to_string(i);
      // Dividing by 3 gives a reply and the result after it the same id: entries 4 and 5 both get
      // call1.
      const std::string call_id = "call" + std::to_string(i / 3);
      switch (i % 3) {
        case 0: e.body = protocol::body::User{{Block::Text{chunk, {}}}}; break;
        case 1: {
          protocol::Assistant a;
          a.stop = protocol::Stop::tool_use;
          a.content = {Block::Text{chunk, {}},
                       Block::ToolCall{call_id, "read", boost::json::object{{"path", "src/file" + std::to_string(i) + ".cpp"}}}};
          e.body = std::move(a);
          break;
        }
        default: e.body = protocol::ToolResult{call_id, "read", {Block::Text{chunk, {}}}, false, 0};
      }
      out.push_back(std::move(e));
    }
    return out;
  }();
  return log;
}

std::string plan_and_transcript() {
  const auto plan = agent::turn::plan_compaction(thread(), 20000);
  agent::turn::FileLists files;
  // The lists build up over the planned history entry by entry, so they are formatted only after
  // the loop.
  for (const Entry* e : plan->history) agent::turn::track_files(files, *e);
  return agent::turn::compaction_transcript(plan->history) + agent::turn::format_file_lists(files);
}

void BM_PlanAndTranscript(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plan_and_transcript());
}
BENCHMARK(BM_PlanAndTranscript)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_CopyTranscript(benchmark::State& state) {
  // Built before the timed loop, as is the target buffer, so that the loop measures the memcpy
  // alone.
  const std::string text = plan_and_transcript();
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    // A compiler barrier: the copied bytes count as observable here, so the writes have to be
    // carried out in each pass.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyTranscript)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // Builds the text once more, outside the timings, just to learn its size; a MB here is 1048576
  // bytes.
  std::printf("transcript: %.1f MB from %zu entries\n", static_cast<double>(plan_and_transcript().size()) / (1 << 20),
              kEntries);
  if (const auto ratio = times.ratio("BM_PlanAndTranscript", "BM_CopyTranscript")) {
    std::printf("plan and transcript over memcpy of the transcript: %.1fx (target <= 10x)\n", *ratio);
  }
  return 0;
}
