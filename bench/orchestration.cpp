// The orchestration tool's `list` across two hosts of 2,000 threads each,
// this one in-process and a second service program over loopback, against
// the two bare list_threads round trips it is built on, made at once as the
// tool makes them, in the same run. Printed; nothing is asserted.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "bench_support.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/orchestration/service_process_test_support.hpp"
#include "service/orchestration/tool.hpp"
#include "service/storage/projects.hpp"
#include "service/storage/threads.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace velmoran;
using namespace velmoran::service;
namespace orch = velmoran::service::orchestration;

// Used for both stores and for the printed line, so the two hosts stay the same size.
constexpr int kThreads = 2000;

// A service.db of 2,000 threads in one project.
storage::Store filled_store(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  auto store = storage::open_store(data / "service.db");
  if (!store) throw std::runtime_error(store.error().full());
  auto project = storage::add_project(*store, "p1", "/home/u/project", std::nullopt, 1766000000000);
  if (!project) throw std::runtime_error(project.error().full());
  (void)store->db.exec("BEGIN");
  // The inserts share one transaction, which spares a commit for each row. The index is
  // zero-padded to twelve digits to fill the last group of the id, so i = 7 ends in 000000000007,
  // and it also sets the time, so no two threads share either.
  for (int i = 0; i < kThreads; ++i) {
    (void)storage::insert_thread(*store, fmt::format("0190c1f2-7a3b-7c4d-8e5f-{:012}", i), project->id,
                                 "/home/u/project", std::nullopt, fmt::format("Thread number {}", i),
                                 1766000000000 + i);
  }
  (void)store->db.exec("COMMIT");
  return std::move(*store);
}

// The setup both benchmarks share: a local service state over store a, and a second service
// program over store b. Construction order matters, since the hosts file needs the second
// program's address.
struct Hosts {
  Hosts() {
    dir = std::filesystem::temp_directory_path() / "bench_orchestration";
    // The folder name is fixed, so whatever an earlier run left is removed first; the same thread
    // ids are inserted again each time.
    std::filesystem::remove_all(dir);
    (void)filled_store(dir / "b" / "data");
    // The store filled above was a temporary and is already destroyed when the second program
    // starts on its folder.
    remote.emplace(dir / "b", orch::testing::free_port());
    std::filesystem::create_directories(dir / "config");
    // The name B given here is what tool_list later looks for in the tool's text.
    std::ofstream(dir / "config" / "hosts.toml") << "[hosts]\nB = \"" << remote->url() << "\"\n";
    state = std::make_shared<ServiceState>("bench", "id", dir, filled_store(dir / "a"),
                                           ServerBroadcast::make(kBroadcastCapacity).first, io.get_executor(),
                                           pool.get_executor());
    state->config_dir = dir / "config";
  }
  ~Hosts() {
    // The state was given executors of io and pool, so it goes first, while both still exist. The
    // second program is released before the folder holding its database is deleted.
    state.reset();
    remote.reset();
    pool.join();
    std::filesystem::remove_all(dir);
  }
  // Drives io on the calling thread until the task has stored its result. The wrapper coroutine
  // writes to a local by reference, which holds because this function doesn't return before that
  // write.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    // An io_context that ran out of work in an earlier call stays stopped, and run_one would then
    // return at once without running anything.
    io.restart();
    // A call's connections close after it, so their readers outlive the task.
    while (!out) io.run_one();
    return std::move(*out);
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  std::filesystem::path dir;
  std::optional<orch::testing::ServiceProcess> remote;
  std::shared_ptr<ServiceState> state;
};

// Built on first use and kept until the program exits. Both benchmarks call it before their loops,
// so filling the stores and starting the second program are not timed.
Hosts& hosts() {
  static Hosts h;
  return h;
}

// The two listings alone and at once: in-process here, over a fresh
// connection there.
void bare_round_trips(benchmark::State& s) {
  auto& h = hosts();
  protocol::HostInfo row{"B", h.remote->url(), std::nullopt, std::nullopt};
  const auto there = [&]() -> asio::awaitable<orch::Asked> {
    // Connecting is part of the awaited work, so every iteration pays for it.
    auto connection = co_await orch::connect_host(row);
    if (!connection) throw std::runtime_error(connection.error().full());
    protocol::ClientMessage request = protocol::request::ListThreads{2};
    co_return co_await orch::host_request(*connection, std::move(request));
  };
  for (auto _ : s) {
    // The && operator starts both listings together and completes when both have, giving a tuple
    // in operand order: element 0 is the in-process reply, element 1 the remote one. The lambda
    // lives until the end of this statement, so its captures outlast the coroutine.
    auto both = h.run([&]() -> asio::awaitable<std::tuple<protocol::ServerMessage, orch::Asked>> {
      co_return co_await (request_in_process(h.state, protocol::request::ListThreads{1}) && there());
    }());
    if (!std::get<1>(both)) throw std::runtime_error(std::get<1>(both).error().error.full());
    benchmark::DoNotOptimize(both);
  }
}

void tool_list(benchmark::State& s) {
  auto& h = hosts();
  orch::Input input{.action = "list"};
  for (auto _ : s) {
    // A new context for each iteration keeps one call's state out of the next.
    orch::CallContext cx("caller", h.state);
    auto text = h.run(orch::run_action(cx, input));
    // A list without the second host would be timing less work, so it stops the run instead of
    // being counted.
    if (!text || text->find("host=B") == std::string::npos) throw std::runtime_error(text ? *text : text.error().full());
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("two_hosts/bare_list_threads", bare_round_trips)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("two_hosts/tool_list", tool_list)->Unit(benchmark::kMillisecond);
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // These names must match the registered ones exactly. The tool's time is the numerator: 30 ms
  // against 20 ms prints 1.50x. An empty ratio prints nothing.
  if (auto r = times.ratio("two_hosts/tool_list", "two_hosts/bare_list_threads")) {
    fmt::print("`list` across two hosts of {} threads each: {:.2f}x the two bare list_threads round trips\n",
               kThreads, *r);
  }
}
