// Decoding a streamed reply on either wire: a generated 50 MB event stream fed
// in 16 KiB pieces through the event-stream decoder and the wire's reader,
// against Node running eventsource-parser and JSON.parse on the same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/proxy/anthropic.hpp"
#include "agent/proxy/codex.hpp"
#include "base/net/event_stream.hpp"
#include "base/test_paths.hpp"

namespace proxy = velmoran::agent::proxy;

namespace {

// The Node program gets this number too, so both sides are fed pieces of the same size.
constexpr std::size_t kPiece = 16 * 1024;

// These fragments go into JSON strings as they are, so they carry their own escapes: the literal
// \\n puts a backslash and an n into the stream. A raw quote would end the JSON string early and a
// raw newline would end the data line. The multi-byte characters may be cut in two by a piece
// boundary.
const char* const kWords[] = {"the ", "model ", "writes ", "a ", "long ", "answer, ", "with \\\"quotes\\\" ",
                              "and ünïcode ", "✓ ", "line\\nbreaks "};

// Six words of the generated text, as JSON string content.
std::string next_text(std::size_t& k) {
  std::string text;
  // 7 and 10 share no factor, so ten steps of k visit all ten words: from k = 0 one call takes
  // words 0, 7, 4, 1, 8, 5 and the next 2, 9, 6, 3, 0, 7. The 10 must stay the length of kWords.
  for (int w = 0; w < 6; ++w) text += kWords[(k++ * 7) % 10];
  return text;
}

std::string anthropic_stream(std::size_t target) {
  std::string s;
  s.reserve(target + 4096);
  s += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
       "\"role\":\"assistant\",\"content\":[],\"usage\":{\"input_tokens\":1200,\"output_tokens\":1}}}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
       "{\"type\":\"text\",\"text\":\"\"}}\n\n";
  std::size_t k = 0;
  // The target is a floor: the loop ends after the delta that reaches it, and the closing events
  // come on top. The 4096 spare bytes reserved above cover both.
  while (s.size() < target) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"" + next_text(k) + "\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  s += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
       "\"usage\":{\"output_tokens\":9999}}\n\n";
  s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

// The deltas of a message item; its done event carries the whole text again,
// as the wire sends it.
std::string codex_stream(std::size_t target) {
  std::string s;
  // The text repeated at the end is about a fifth of the delta bytes, so half the target on top
  // lets the string grow without reallocating.
  s.reserve(target + target / 2 + 4096);
  s += "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":"
       "{\"id\":\"resp_1\",\"status\":\"in_progress\",\"output\":[]}}\n\n";
  s += "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"sequence_number\":1,"
       "\"output_index\":0,\"item\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\n\n";
  std::string whole;
  std::size_t k = 0;
  // Sequence numbers 0 and 1 went to the two opening events.
  for (std::uint64_t seq = 2; s.size() < target; ++seq) {
    std::string text = next_text(k);
    whole += text;
    s += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":" +
         std::to_string(seq) + ",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":\"" + text +
         "\",\"logprobs\":[]}\n\n";
  }
  // With a 50 MB target the repeated text is about 10 MB on one data line, so this single event
  // spans some 600 pieces and has to be carried across all of them.
  s += "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":"
       "{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
       whole + "\"}]}}\n\n";
  s += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
       "\"usage\":{\"input_tokens\":1200,\"output_tokens\":9999}}}\n\n";
  return s;
}

constexpr std::size_t kTarget = 50 * 1000 * 1000;

// The first call builds both streams, whichever is asked for. Callers take the reference before
// they start timing, so generation is never measured.
const std::string& stream_of(bool codex) {
  static const std::string anthropic = anthropic_stream(kTarget);
  static const std::string codex_bytes = codex_stream(kTarget);
  return codex ? codex_bytes : anthropic;
}

// Returns the events handled.
template <class Reader>
std::size_t decode(const std::string& bytes) {
  // Decoder and reader are new for each call, so no parse state passes from one timed run to the
  // next.
  velmoran::sse::EventStreamDecoder decoder;
  Reader reader;
  std::size_t deltas = 0;
  proxy::EventSink sink = [&](proxy::StreamEvent) { ++deltas; };
  std::vector<velmoran::sse::SseEvent> events;
  std::size_t handled = 0;
  // substr clamps the last piece: 40,000 bytes are fed as 16,384, 16,384 and 7,232. Nothing here
  // empties the events vector, so the loop relies on each feed leaving only that piece's events in
  // it.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    (void)decoder.feed_event_stream(std::string_view(bytes).substr(at, kPiece), events);
    for (const auto& ev : events) {
      auto step = reader.on_event(ev, sink);
      ++handled;
      // A failed step and a step that yields true both end the decode, with the current event
      // counted. The count is what compare prints beside Node's, where an early stop shows as a
      // difference.
      if (!step || *step) return handled;
    }
  }
  return handled;
}

void BM_DecodeAnthropicStream(benchmark::State& state) {
  const std::string& bytes = stream_of(false);
  for (auto _ : state) benchmark::DoNotOptimize(decode<proxy::AnthropicReader>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAnthropicStream)->Unit(benchmark::kMillisecond);

void BM_DecodeCodexStream(benchmark::State& state) {
  const std::string& bytes = stream_of(true);
  for (auto _ : state) benchmark::DoNotOptimize(decode<proxy::CodexReader>(bytes));
  // The real size is used, not kTarget, because the repeated text makes this stream about a fifth
  // longer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeCodexStream)->Unit(benchmark::kMillisecond);

// Expects the program to print the event count and then the milliseconds. Returns -1 when the pipe
// can't be opened or the two numbers can't be read; in the first case events keeps its old value.
double node_ms(const std::filesystem::path& file, std::size_t& events) {
  const std::string cmd = "node " + ::velmoran::test_support::source_dir() + "/tests/peers/sse_oracle.mjs " + file.string() + " " +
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

template <class Reader>
void compare(const char* wire, const std::string& bytes) {
  const auto file = std::filesystem::temp_directory_path() / "velmoran-bench-stream.sse";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  double best = 1e300;
  std::size_t ours = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ours = decode<Reader>(bytes);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  double node_best = 1e300;
  std::size_t theirs = 0;
  // A failed run gives -1, which min then keeps: 210, -1, 205 ends as -1. One failure in three
  // therefore drops the Node lines below.
  for (int i = 0; i < 3; ++i) node_best = std::min(node_best, node_ms(file, theirs));
  std::filesystem::remove(file);
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("%s stream: %.1f MB, %zu events (node: %zu)\n", wire, mb, ours, theirs);
  std::printf("  velmoran decoder + reader: %.0f MB/s\n", mb / (best / 1000));
  if (node_best > 0) {
    std::printf("  node eventsource-parser + JSON.parse: %.0f MB/s\n", mb / (node_best / 1000));
    // Both times cover the same bytes, so dividing them compares throughput: 400 ms for Node
    // against 100 ms here prints 4.00x.
    std::printf("  ratio: %.2fx (target >= 2x)\n", node_best / best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These comparisons run whatever benchmark filter was given, and reuse the streams if the
  // benchmarks already built them.
  compare<proxy::AnthropicReader>("anthropic", stream_of(false));
  compare<proxy::CodexReader>("codex", stream_of(true));
  return 0;
}
