// The driver's MCP surface over stdio against the MCP SDK's own server:
// 10,000 tools/call round trips of a tool that answers its one text
// argument, one after another, to the test-only stdio harness (`get_guide`,
// the engine's whole pipeline behind the dispatcher) and to the SDK's
// minimal server of tests/peers (`echo`), by one plain line client in the
// same run. Prints both, best of three, and their ratio.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "base/test_paths.hpp"

namespace {

namespace proc = velmoran::proc;

constexpr int kCalls = 10000;

// Sends one line and, for a request, reads lines until the one answering
// its id (written as `"id":N` before a comma or the closing brace).
bool round_trip(std::FILE* in, std::FILE* out, const std::string& line, std::optional<int> id) {
  if (std::fputs(line.c_str(), in) < 0 || std::fflush(in) != 0) return false;
  if (!id) return true;
  const std::string mark = "\"id\":" + std::to_string(*id);
  static std::vector<char> buffer(1 << 16);
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), out)) {
    const std::string_view got(buffer.data());
    for (auto at = got.find(mark); at != std::string_view::npos; at = got.find(mark, at + 1)) {
      const char next = at + mark.size() < got.size() ? got[at + mark.size()] : '\0';
      if (next == ',' || next == '}') return true;
    }
  }
  return false;
}

// Milliseconds of the calls alone, or -1 when something failed.
// The tool answers its one text argument: `tool` and `argument` name them.
double calls(const std::vector<std::string>& argv, const std::string& tool, const std::string& argument) {
  proc::SpawnOptions options;
  options.pipe_input = true;
  options.pipe_output = true;
  options.pipe_error = true;
  auto child = proc::Child::spawn(argv, options);
  if (!child) return -1;
  std::FILE* in = ::fdopen(child->take_input().release(), "w");
  std::FILE* out = ::fdopen(child->take_output().release(), "r");
  bool ok = round_trip(in, out,
                       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                       "\n",
                       0) &&
            round_trip(in, out, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; ok && i <= kCalls; ++i) {
    const std::string id = std::to_string(i);
    ok = round_trip(in, out,
                    R"({"jsonrpc":"2.0","id":)" + id +
                        R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{")" + argument +
                        R"(":"m)" + id + "\"}}}\n",
                    i);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fclose(in);
  std::fclose(out);
  child->wait();
  return ok ? ms : -1;
}

}  // namespace

int main() {
  const std::vector<std::string> ours{::velmoran::test_support::binary_dir() + "/tests/quv_mcp_stdio_harness"};
  const std::vector<std::string> sdk{"node", ::velmoran::test_support::source_dir() + "/tests/peers/mcp_stdio_echo.mjs"};
  auto best = velmoran::bench::best_of(
      3, [&] { return calls(ours, "get_guide", "topic"); }, [&] { return calls(sdk, "echo", "message"); });
  if (!best) {
    std::printf("a run failed\n");
    return 1;
  }
  const auto [ours_ms, sdk_ms] = *best;
  std::printf("%d tools/call round trips over stdio, one after another (best of 3)\n", kCalls);
  std::printf("driver MCP surface: %.0f ms (%.1f us a call)\n", ours_ms, ours_ms * 1000 / kCalls);
  std::printf("SDK server (node):  %.0f ms (%.1f us a call)\n", sdk_ms, sdk_ms * 1000 / kCalls);
  std::printf("ratio: %.2fx (target >= 2x)\n", sdk_ms / ours_ms);
  return 0;
}
