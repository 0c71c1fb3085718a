// What Computer History costs a call: the 99th percentile of 20,000 no-op
// click calls through an engine runtime on the driver's own services, with
// history enabled (each call seals a started and a completed event on the
// writer thread) against the same runtime without history, in one run,
// interleaved in rounds so both see the same machine. Aim: within 10 %.
// An event dropped on a full queue costs its call less than one sealed, so
// a run that dropped any does not measure history on and fails. The queue's
// 512 places last a millisecond or two at this loop's rate, so a writer
// kept off a CPU that long drops events whatever it costs: the run also
// shows how long the writer waited for a CPU, and how often it shared the
// calls' one. A second row makes the same calls 50 us apart, still far
// faster than an agent clicks on a real desktop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/history/control.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/history/writer.hpp"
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

// The writer thread as the kernel sees it: the time it ran and waited to
// run, and the processor it last ran on.
class WriterSeen {
 public:
  // A new thread names itself once it first runs, so a loaded machine may
  // show it unnamed for a while.
  WriterSeen() {
    (void)velmoran::time::poll_until([this] { return find(); }, std::chrono::seconds(5));
  }
  // Nanoseconds on a CPU and waiting for one.
  std::pair<double, double> times() const {
    double ran = 0, waited = 0;
    if (auto text = read("schedstat")) std::sscanf(text->c_str(), "%lf %lf", &ran, &waited);
    return {ran, waited};
  }
  // Whether it last ran on the processor that asks.
  bool on_this_cpu() const {
    auto text = read("stat");
    if (!text) return false;
    // The 39th field; the 2nd, the name in parentheses, may hold spaces.
    std::string_view rest(*text);
    rest.remove_prefix(std::min(rest.size(), rest.rfind(')') + 2));
    for (int field = 3; field < 39 && !rest.empty(); ++field) rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
    return std::atoi(std::string(rest.substr(0, rest.find(' '))).c_str()) == ::sched_getcpu();
  }
  explicit operator bool() const { return !task_.empty(); }

 private:
  bool find() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      auto comm = velmoran::fs::read_file(task.path() / "comm");
      // The kernel keeps the first 15 bytes of a thread's name.
      if (comm && *comm && comm->value().starts_with(std::string_view("quv-history-writer").substr(0, 15))) {
        task_ = task.path();
        return true;
      }
    }
    return false;
  }
  std::optional<std::string> read(const char* name) const {
    auto text = velmoran::fs::read_file(task_ / name);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
  }
  std::filesystem::path task_;
};

struct Looks {
  int taken = 0;
  int shared = 0;  // the writer last ran on the calls' processor
};

// Each call's wall time, in microseconds, appended to `out`, with `gap`
// between calls; every 200th, outside the timing, a look at where the
// writer last ran.
void time_calls(engine::testing::TestRuntime& t, std::chrono::microseconds gap, std::vector<double>& out,
                const WriterSeen& writer, Looks& looks) {
  const auto arguments = boost::json::parse(R"({"session":"bench","x":4,"y":5})");
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        for (int i = 0; i < kCalls / kRounds; ++i) {
          const auto start = std::chrono::steady_clock::now();
          auto r = co_await engine::call_tool(t.runtime, "click", arguments, engine::CallOptions{});
          out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
          if (!r || r->error()) std::abort();
          if (i % 200 == 0 && writer) {
            ++looks.taken;
            looks.shared += writer.on_this_cpu() ? 1 : 0;
          }
          if (gap.count() != 0) {
            pause.expires_after(gap);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      },
      asio::detached);
  io.run();
}

double p99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct Run {
  std::vector<double> with_history, without;
  // Looked at the same way in both rounds, so neither pays more for it.
  Looks looks_off, looks_on;
  double ran = 0, waited = 0;  // the writer's nanoseconds while history was on
  std::chrono::steady_clock::duration on_for{};
  std::uint64_t dropped = 0;
};

// The rounds of one pace, off and on in turn.
Run measure(engine::testing::TestRuntime& on, engine::testing::TestRuntime& off, history::HistoryStore& store,
            const WriterSeen& writer, std::chrono::microseconds gap) {
  Run run;
  const std::uint64_t dropped_before = store.history_status_snapshot().dropped_events;
  for (int round = 0; round < kRounds; ++round) {
    time_calls(off, gap, run.without, writer, run.looks_off);
    const auto before = writer.times();
    const auto start = std::chrono::steady_clock::now();
    time_calls(on, gap, run.with_history, writer, run.looks_on);
    run.on_for += std::chrono::steady_clock::now() - start;
    const auto after = writer.times();
    run.ran += after.first - before.first;
    run.waited += after.second - before.second;
  }
  run.dropped = store.history_status_snapshot().dropped_events - dropped_before;
  return run;
}

void report(const std::string& clicks, const Run& run, const WriterSeen& writer) {
  const double ours = p99(run.with_history), bare = p99(run.without);
  // Every call queues a started and a completed event.
  const std::uint64_t sent = 2 * kCalls;
  char verdict[96];
  if (run.dropped == 0) std::snprintf(verdict, sizeof verdict, "(target <= 1.10x)");
  else std::snprintf(verdict, sizeof verdict, "(not measured: %llu of %llu events dropped)",
                     static_cast<unsigned long long>(run.dropped), static_cast<unsigned long long>(sent));
  std::printf("%-58s %.1f us / %.1f us: %.2fx %s\n", ("p99 of " + clicks + ": history on / off").c_str(), ours, bare,
              ours / bare, verdict);
  std::printf("%-58s %.1f us / %.1f us\n", "median: history on / off", median(run.with_history), median(run.without));
  std::printf("%-58s %llu of %llu\n", "events dropped", static_cast<unsigned long long>(run.dropped),
              static_cast<unsigned long long>(sent));
  const double between = std::chrono::duration<double, std::micro>(run.on_for).count() / static_cast<double>(sent);
  std::printf("%-58s one every %.2f us: the queue's %zu places last %.2f ms\n", "events while history was on", between,
              history::kWriterQueueSize, between * static_cast<double>(history::kWriterQueueSize) / 1000);
  if (writer) {
    const double sealed = static_cast<double>(sent - std::min(sent, run.dropped));
    std::printf("%-58s ran %.1f ms (%.2f us an event sealed), waited %.1f ms for a CPU; on the calls' CPU at %d of %d looks\n",
                "the writer while history was on", run.ran / 1e6, sealed > 0 ? run.ran / 1e3 / sealed : 0.0,
                run.waited / 1e6, run.looks_on.shared, run.looks_on.taken);
  }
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
  const WriterSeen writer;
  const Run tight = measure(*on, *off, *store, writer, 0us);
  report("20,000 no-op clicks", tight, writer);
  // A click on a real desktop takes milliseconds: even 50 us apart, calls
  // come far faster than an agent's.
  const Run paced = measure(*on, *off, *store, writer, 50us);
  report("20,000 no-op clicks 50 us apart", paced, writer);
  return tight.dropped == 0 && paced.dropped == 0 ? 0 : 1;
}
