// MCP tool calls over stdio: 10,000 `echo` calls, one after another, to the
// minimal SDK server of tests/peers, by our client and by the SDK's own
// Node client in the same run. Prints both and their ratio.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp/client.hpp"
#include "bench_support.hpp"
#include "agent/mcp/stdio.hpp"

namespace mcp = velmoran::agent::mcp;
namespace asio = boost::asio;

namespace {

constexpr int kCalls = 10000;
const std::string kServer = VELMORAN_SOURCE_DIR "/tests/peers/mcp_stdio_echo.mjs";

// Milliseconds of the calls alone, or -1 when something failed.
asio::awaitable<double> our_calls(mcp::Runtime runtime) {
  mcp::StdioLaunch launch{"node", {kServer}, {}, "/tmp", true};
  auto connection = co_await mcp::spawn_stdio_server(runtime, std::move(launch));
  if (!connection) co_return -1;
  auto client = mcp::new_client(runtime, std::move(connection->transport), std::move(connection->incoming),
                                std::chrono::seconds(60), "/tmp", {});
  if (!co_await mcp::initialize_mcp_session(*client) || !co_await mcp::list_mcp_tools(*client)) co_return -1;
  const velmoran::async::Signal never;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const std::string message = "m" + std::to_string(i);
    boost::json::value args = boost::json::object{{"message", message}};
    auto result = co_await mcp::request_tool_call(*client, "echo", std::move(args), std::chrono::seconds(60), never);
    if (!result || result->at("content").at(0).at("text").as_string() != message) co_return -1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  co_await mcp::shutdown_client(client);
  co_return ms;
}

double ours() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool pool(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  mcp::Runtime runtime{io.get_executor(), pool.get_executor(), velmoran::time::steady_clock(io.get_executor())};
  const double ms = asio::co_spawn(io, our_calls(runtime), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  pool.join();
  return ms;
}

double node() {
  const std::string cmd =
      "node " VELMORAN_SOURCE_DIR "/tests/peers/mcp_echo_client.mjs " + std::to_string(kCalls);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  int count = 0;
  double ms = -1;
  if (std::fscanf(p, "%d %lf", &count, &ms) != 2) ms = -1;
  ::pclose(p);
  return ms;
}

}  // namespace

int main() {
  auto best = velmoran::bench::best_of(3, ours, node);
  if (!best) {
    std::printf("a run failed\n");
    return 1;
  }
  const auto [ours_ms, node_ms] = *best;
  std::printf("%d echo calls over stdio, one after another (best of 3)\n", kCalls);
  std::printf("velmoran client: %.0f ms (%.1f us a call)\n", ours_ms, ours_ms * 1000 / kCalls);
  std::printf("SDK node client: %.0f ms (%.1f us a call)\n", node_ms, node_ms * 1000 / kCalls);
  std::printf("ratio: %.2fx (target >= 1x)\n", node_ms / ours_ms);
  return 0;
}
