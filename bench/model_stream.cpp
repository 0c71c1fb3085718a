// Decoding a streamed Anthropic reply: a generated 50 MB event stream fed in
// 16 KiB pieces through the event-stream decoder and the Anthropic reader,
// against Node running eventsource-parser and JSON.parse on the same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/proxy/anthropic.hpp"
#include "base/event_stream.hpp"

namespace proxy = velmoran::agent::proxy;

namespace {

constexpr std::size_t kPiece = 16 * 1024;

std::string generate_stream(std::size_t target) {
  std::string s;
  s.reserve(target + 4096);
  s += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
       "\"role\":\"assistant\",\"content\":[],\"usage\":{\"input_tokens\":1200,\"output_tokens\":1}}}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
       "{\"type\":\"text\",\"text\":\"\"}}\n\n";
  const char* words[] = {"the ", "model ", "writes ", "a ", "long ", "answer, ", "with \\\"quotes\\\" ", "and ünïcode ",
                         "✓ ", "line\\nbreaks "};
  std::size_t k = 0;
  while (s.size() < target) {
    std::string text;
    for (int w = 0; w < 6; ++w) text += words[(k++ * 7) % 10];
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"" + text + "\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  s += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
       "\"usage\":{\"output_tokens\":9999}}\n\n";
  s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

const std::string& stream() {
  static const std::string s = generate_stream(50 * 1000 * 1000);
  return s;
}

// Returns the events handled.
std::size_t decode(const std::string& bytes) {
  velmoran::sse::Decoder decoder;
  proxy::AnthropicReader reader;
  std::size_t deltas = 0;
  proxy::EventSink sink = [&](proxy::StreamEvent) { ++deltas; };
  std::vector<velmoran::sse::Event> events;
  std::size_t handled = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    events.clear();
    (void)decoder.feed(std::string_view(bytes).substr(at, kPiece), events);
    for (auto& ev : events) {
      auto step = reader.on_event(std::move(ev), sink);
      ++handled;
      if (!step || *step) return handled;
    }
  }
  return handled;
}

void BM_DecodeAnthropicStream(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) benchmark::DoNotOptimize(decode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAnthropicStream)->Unit(benchmark::kMillisecond);

double node_ms(const std::filesystem::path& file, std::size_t& events) {
  const std::string cmd = "node " VELMORAN_SOURCE_DIR "/tests/peers/sse_oracle.mjs " + file.string() + " " +
                          std::to_string(kPiece) + " --json";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double ms = -1;
  unsigned long count = 0;
  if (std::fscanf(p, "%lu %lf", &count, &ms) != 2) ms = -1;
  ::pclose(p);
  events = count;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const std::string& bytes = stream();
  const auto file = std::filesystem::temp_directory_path() / "velmoran-bench-stream.sse";
  std::ofstream(file, std::ios::binary) << bytes;
  double best = 1e300;
  std::size_t ours = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ours = decode(bytes);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  double node_best = 1e300;
  std::size_t theirs = 0;
  for (int i = 0; i < 3; ++i) node_best = std::min(node_best, node_ms(file, theirs));
  std::filesystem::remove(file);
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("stream: %.1f MB, %zu events (node: %zu)\n", mb, ours, theirs);
  std::printf("velmoran decoder + reader: %.0f MB/s\n", mb / (best / 1000));
  if (node_best > 0) {
    std::printf("node eventsource-parser + JSON.parse: %.0f MB/s\n", mb / (node_best / 1000));
    std::printf("ratio: %.2fx (target >= 2x)\n", node_best / best);
  }
  return 0;
}
