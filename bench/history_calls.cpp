// What Computer History costs a call: the 99th percentile of 20,000 no-op
// click calls through an engine runtime on the driver's own services, with
// history enabled (each call seals a started and a completed event on the
// writer thread) against the same runtime without history, in one run,
// interleaved in rounds so both see the same machine. Aim: within 10 %.
// An event dropped on a full queue costs its call less than one sealed, so
// a run that dropped any does not measure history on and fails.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/history/control.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/runtime/sessions.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv;
using namespace std::chrono_literals;

constexpr int kCalls = 20000;
constexpr int kRounds = 5;

std::unique_ptr<engine::testing::TestRuntime> clicks_runtime(sessions::Registry& registry,
                                                      std::shared_ptr<history::HistoryStore> store) {
  return std::make_unique<engine::testing::TestRuntime>(
      [](engine::ToolRegistry& r) { r.register_tool(engine::testing::fake("click", engine::testing::plain_body())); },
      runtime::registry_engine_services(registry, nullptr, std::move(store)));
}

// Each call's wall time, in microseconds, appended to `out`.
void time_calls(engine::testing::TestRuntime& t, std::vector<double>& out) {
  const auto arguments = boost::json::parse(R"({"session":"bench","x":4,"y":5})");
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCalls / kRounds; ++i) {
          const auto start = std::chrono::steady_clock::now();
          auto r = co_await engine::call_tool(t.runtime, "click", arguments, engine::CallOptions{});
          out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
          if (!r || r->error()) std::abort();
        }
      },
      asio::detached);
  io.run();
}

double p99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

}  // namespace

int main() {
  velmoran::test_support::TempDir dir{"quv-history-calls-XXXXXX"};
  // The store's own timers (its 30 s flush) on the real clock, as in the daemon.
  velmoran::async::LoopPool timers(1);
  auto store = history::HistoryStore::open(history::testing::store_options(
      dir.path() / "computer-history", std::make_shared<history::testing::MemorySecrets>(),
      velmoran::time::steady_clock(timers.next())));
  if (history::history_control(boost::json::parse(R"({"operation":"enable"})"), true, true, store).exit_code != 0) {
    std::fprintf(stderr, "history did not enable\n");
    return 1;
  }
  sessions::Registry registry{[] { return sessions::Instant{} + 1000s; }};
  auto on = clicks_runtime(registry, store);
  auto off = clicks_runtime(registry, nullptr);
  std::vector<double> with_history, without;
  for (int round = 0; round < kRounds; ++round) {
    time_calls(*off, without);
    time_calls(*on, with_history);
  }
  const double ours = p99(with_history), bare = p99(without);
  // Every call queues a started and a completed event.
  const std::uint64_t sent = 2 * kCalls;
  const std::uint64_t dropped = store->status().dropped_events;
  char verdict[96];
  if (dropped == 0) std::snprintf(verdict, sizeof verdict, "(target <= 1.10x)");
  else std::snprintf(verdict, sizeof verdict, "(not measured: %llu of %llu events dropped)",
                     static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(sent));
  std::printf("%-52s %.1f us / %.1f us: %.2fx %s\n", "p99 of 20,000 no-op clicks: history on / off", ours, bare,
              ours / bare, verdict);
  std::sort(with_history.begin(), with_history.end());
  std::sort(without.begin(), without.end());
  std::printf("%-52s %.1f us / %.1f us\n", "median: history on / off", with_history[with_history.size() / 2],
              without[without.size() / 2]);
  std::printf("%-52s %llu of %llu\n", "events dropped", static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(sent));
  return dropped == 0 ? 0 : 1;
}
