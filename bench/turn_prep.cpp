// Preparing one model request over a large thread: the model input, the
// system prompt and the request body, against copying the finished body.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "agent/prompt/system_prompt.hpp"
#include "agent/proxy/anthropic.hpp"
#include "agent/turn/model_input.hpp"
#include "base/json.hpp"
#include "bench_support.hpp"

namespace {

using namespace velmoran;
using protocol::Block;
using protocol::Entry;

// A synthetic thread is built once and then turned into a serialized request again and again:
// build_request assembles the prompt, messages and tools, and prepare turns the result into JSON
// text. main first lets Google Benchmark report on prepare, then takes its own medians of 15 runs,
// because the ratio to memcpy and the breakdown by stage come from those and not from the
// benchmark's results. The stages are timed on the same cached thread, so their figures can be set
// beside the total.
constexpr std::size_t kEntries = 2000;
// Shared out evenly, this gives each entry 8,388,608 / 2,000 = 4,194 bytes of text. The images add
// 40 * 64 KiB = 2.5 MiB when their data goes into the body.
constexpr std::size_t kTextBytes = 8 << 20;
constexpr std::size_t kImages = 40;

struct Thread {
  std::vector<Entry> log;
  // std::less<> lets find take the string_view of a blob id without building a std::string for
  // each lookup.
  std::map<std::string, agent::proxy::ImagePart, std::less<>> images;
  agent::prompt::ProjectContext project;
  std::vector<agent::tools::ToolDefinition> tools;
};

// Entries repeat in threes: user, assistant with a bash call, tool result. Since 2,000 = 666 * 3 +
// 2, the log ends with user entry 1998 and assistant entry 1999.
Thread make_thread() {
  Thread t;
  const std::string chunk(kTextBytes / kEntries, 'x');
  for (std::size_t i = 0; i < kImages; ++i) {
    t.images.emplace("blob" + std::to_string(i), agent::proxy::ImagePart{"image/png", std::string(64 << 10, 'A')});
  }
  for (std::size_t i = 0; i < kEntries; ++i) {
    Entry e;
    e.id = "entry" + std::to_string(i);
    // Dividing by 3 gives a call and its result the same id: entries 4 and 5 both get call1.
    const std::string call_id = "call" + std::to_string(i / 3);
    switch (i % 3) {
      case 0: {
        protocol::body::User user{{Block::Text{chunk, {}}}};
        // The first 40 user entries, at indexes 0, 3, ... 117, each refer to one image, blob0 to
        // blob39, matching the keys put into t.images above.
        if (i / 3 < kImages) user.content.emplace_back(Block::Image{"image/png", "blob" + std::to_string(i / 3)});
        e.body = std::move(user);
        break;
      }
      case 1: {
        protocol::Assistant a;
        a.model = "m";
        a.stop = protocol::Stop::tool_use;
        a.content = {Block::Thinking{chunk.substr(0, 200), "sig", false}, Block::Text{chunk, {}},
                     Block::ToolCall{call_id, "bash", boost::json::object{{"command", "ls -la"}}}};
        e.body = std::move(a);
        break;
      }
      default: e.body = protocol::ToolResult{call_id, "bash", {Block::Text{chunk, {}}}, false, 0};
    }
    t.log.push_back(std::move(e));
  }
  t.project.cwd = "/home/user/project";
  t.project.instructions = {{"/home/user/project/AGENTS.md", std::string(8 << 10, 'i')}};
  t.project.skills = {{"lint", "Runs the linter", "/home/user/.config/velmoran/skills/lint/SKILL.md"}};
  for (const char* name : {"bash", "read", "edit", "write", "async_bash", "ask_user"}) {
    auto tool = agent::tools::tool_spec(name, "A tool.", boost::json::object{{"type", "object"}});
    tool.summary = "does things";
    t.tools.push_back(std::move(tool));
  }
  return t;
}

// Does the work of one request up to, but not including, the provider's body format. The model id
// "m" is the same one make_thread gives the assistant entries and the one passed to
// build_model_input; keep the three equal.
agent::proxy::ModelRequest build_request(const Thread& t) {
  agent::proxy::ModelRequest request;
  request.model.id = "m";
  request.model.api = agent::proxy::Api::anthropic;
  request.model.images = true;
  request.model.context_window = 200000;
  request.system = agent::prompt::build_system_prompt(t.project, t.tools, {});
  request.messages = agent::turn::build_model_input(
      t.log, "m", true, [&](std::string_view blob) -> std::optional<agent::proxy::ImagePart> {
        const auto it = t.images.find(blob);
        if (it == t.images.end()) return std::nullopt;
        // Returns a copy of the image, so copying 64 KiB per image is part of the measured time.
        return it->second;
      });
  for (const auto& tool : t.tools) request.tools.push_back({tool.name, tool.description, tool.input_schema});
  // The estimate is not stored in the request; it is computed here so that its cost counts towards
  // the preparation.
  benchmark::DoNotOptimize(agent::turn::context_tokens(t.log));
  return request;
}

std::string prepare(const Thread& t) { return json::serialize(agent::proxy::anthropic_request_body(build_request(t))); }

// Built on the first call and shared by everything after it; callers get a const reference and
// cannot alter it between runs.
const Thread& thread() {
  static const Thread t = make_thread();
  return t;
}

void BM_PrepareRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prepare(thread()));
}
BENCHMARK(BM_PrepareRequest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // This untimed run gives the size of the memcpy target and makes sure the static thread exists
  // before the 15 timed runs.
  const std::string body = prepare(thread());
  std::string copy(body.size(), '\0');
  const double prep = velmoran::bench::median_ms(15, [] { benchmark::DoNotOptimize(prepare(thread())); });
  const double memcpy_ms = velmoran::bench::median_ms(15, [&] {
    std::memcpy(copy.data(), body.data(), body.size());
    // Nothing reads the copy afterwards, so this keeps the compiler from dropping the memcpy.
    benchmark::ClobberMemory();
  });
  std::printf("body: %.1f MB from %zu entries and %zu images\n", static_cast<double>(body.size()) / (1 << 20),
              kEntries, kImages);
  std::printf("prepare: %.2f ms, memcpy of the body: %.3f ms\n", prep, memcpy_ms);
  std::printf("ratio: %.1fx (target <= 20x)\n", prep / memcpy_ms);
  const Thread& t = thread();
  const auto loader = [&](std::string_view blob) -> std::optional<agent::proxy::ImagePart> {
    // Has no branch for an unknown id: it relies on every image block in the log naming a key of
    // t.images, which make_thread ensures.
    return t.images.find(blob)->second;
  };
  // The medians are function arguments, so the order they run in is unspecified; none of them
  // depends on another.
  std::printf("of which: model input %.2f ms, token estimate %.2f ms, system prompt %.3f ms\n",
              velmoran::bench::median_ms(15, [&] { benchmark::DoNotOptimize(agent::turn::build_model_input(t.log, "m", true, loader)); }),
              velmoran::bench::median_ms(15, [&] { benchmark::DoNotOptimize(agent::turn::context_tokens(t.log)); }),
              velmoran::bench::median_ms(15, [&] { benchmark::DoNotOptimize(agent::prompt::build_system_prompt(t.project, t.tools, {})); }));
  // Request and body object are built once outside the timing, so each of the two figures below
  // covers a single stage.
  const auto request = build_request(t);
  const auto object = agent::proxy::anthropic_request_body(request);
  std::printf("and: request body object %.2f ms, its JSON text %.2f ms\n",
              velmoran::bench::median_ms(15, [&] { benchmark::DoNotOptimize(agent::proxy::anthropic_request_body(request)); }),
              velmoran::bench::median_ms(15, [&] { benchmark::DoNotOptimize(json::serialize(object)); }));
  return 0;
}
