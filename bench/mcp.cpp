// MCP tool calls over stdio: 10,000 `echo` calls, one after another, to the
// minimal SDK server of tests/peers, by our client and by the SDK's own
// Node client in the same run. Both wait on the same Node server, so their
// wall times are close whatever the clients cost: the ratio compares the
// CPU each client process spends on the calls.
#include <sys/resource.h>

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
#include "base/test_paths.hpp"

namespace mcp = velmoran::agent::mcp;
namespace asio = boost::asio;

namespace {

constexpr int kCalls = 10000;
const std::string kServer = ::velmoran::test_support::source_dir() + "/tests/peers/mcp_stdio_echo.mjs";

// Milliseconds of the calls alone, wall and this process's CPU; -1 when
// something failed.
struct Times {
  double wall = -1;
  double cpu = -1;
};

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

asio::awaitable<Times> our_calls(mcp::Runtime runtime) {
  mcp::StdioLaunch launch{"node", {kServer}, {}, "/tmp", true};
  auto connection = co_await mcp::spawn_stdio_server(runtime, std::move(launch));
  if (!connection) co_return Times{};
  auto client = mcp::new_client(runtime, std::move(connection->transport), std::move(connection->incoming),
                                std::chrono::seconds(60), "/tmp", {});
  if (!co_await mcp::initialize_mcp_session(*client) || !co_await mcp::list_mcp_tools(*client)) co_return Times{};
  const velmoran::async::Signal never;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ms();
  for (int i = 0; i < kCalls; ++i) {
    const std::string message = "m" + std::to_string(i);
    boost::json::value args = boost::json::object{{"message", message}};
    auto result = co_await mcp::request_tool_call(*client, "echo", std::move(args), std::chrono::seconds(60), never);
    if (!result || result->at("content").at(0).at("text").as_string() != message) co_return Times{};
  }
  const Times times{velmoran::bench::ms_since(start), cpu_ms() - cpu_start};
  co_await mcp::shutdown_client(client);
  co_return times;
}

Times ours() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool pool(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  mcp::Runtime runtime{io.get_executor(), pool.get_executor(), velmoran::time::steady_clock(io.get_executor())};
  const Times times = asio::co_spawn(io, our_calls(runtime), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  pool.join();
  return times;
}

Times node() {
  const std::string cmd =
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/mcp_echo_client.mjs " + std::to_string(kCalls);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return Times{};
  int count = 0;
  Times times;
  if (std::fscanf(p, "%d %lf %lf", &count, &times.wall, &times.cpu) != 3) times = Times{};
  ::pclose(p);
  return times;
}

}  // namespace

int main() {
  // The best of three rounds, taken in turn, by CPU.
  Times best_ours{1e300, 1e300};
  Times best_node{1e300, 1e300};
  for (int round = 0; round < 3; ++round) {
    const Times a = ours();
    const Times b = node();
    if (a.wall < 0 || b.wall < 0) {
      std::printf("a run failed\n");
      return 1;
    }
    if (a.cpu < best_ours.cpu) best_ours = a;
    if (b.cpu < best_node.cpu) best_node = b;
  }
  std::printf("%d echo calls over stdio, one after another (best of 3 by CPU)\n", kCalls);
  std::printf("velmoran client: %.0f ms, %.0f ms CPU (%.1f us CPU a call)\n", best_ours.wall, best_ours.cpu,
              best_ours.cpu * 1000 / kCalls);
  std::printf("SDK node client: %.0f ms, %.0f ms CPU (%.1f us CPU a call)\n", best_node.wall, best_node.cpu,
              best_node.cpu * 1000 / kCalls);
  std::printf("client CPU ratio: %.2fx (target >= 1x)\n", best_node.cpu / best_ours.cpu);
  return 0;
}
