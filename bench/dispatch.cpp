// The thread list through the dispatcher, against reading the same rows
// from storage alone: the dispatcher adds the live fields, the hop to the
// blocking pool and the reply. Then 1,000 thread-list signals spread over
// one second, which the thread-list loop should coalesce into about ten
// broadcasts. Printed; nothing is asserted.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <string>

#include "base/async.hpp"
#include "bench_support.hpp"
#include "protocol/server_message.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/threads.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmoran;
using namespace velmoran::service;

constexpr int kThreads = 2000;

// The service state over a database of `kThreads` rows, with the loop and pool it runs on. `io`
// and `pool` are declared before `state`, which is built with their executors, so they also
// outlive it as members.
struct Host {
  Host() {
    dir = std::filesystem::temp_directory_path() / "bench_dispatch";
    // A directory left by an earlier run would already hold rows with these same ids.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = storage::open_store(dir / "service.db");
    if (!store) throw std::runtime_error(store.error().full());
    state = std::make_shared<ServiceState>("bench", "id", dir, std::move(*store),
                                           ServerBroadcast::make(kBroadcastCapacity).first, io.get_executor(),
                                           pool.get_executor());
    auto& db = state->db.value;
    (void)db.db.exec("BEGIN");
    // The index is padded to twelve digits, so 10 ends the id in 000000000010. The creation loop
    // sits in one transaction, which spares a commit for each row.
    for (int i = 0; i < kThreads; ++i) {
      auto id = fmt::format("0190c1f2-7a3b-7c4d-8e5f-{:012}", i);
      (void)storage::insert_thread(db, id, "p1", "/home/u/project", std::nullopt,
                                   fmt::format("Thread number {}", i), 1766000000000 + i);
    }
    (void)db.db.exec("COMMIT");
    // Marks every tenth thread as running, 200 of the 2000, so the live state isn't empty. The id
    // format has to match the one used for the inserts.
    for (int i = 0; i < kThreads; i += 10) state->live.mark_running(fmt::format("0190c1f2-7a3b-7c4d-8e5f-{:012}", i));
  }
  ~Host() {
    // Lets go of the state first, then waits for the pool's work to end, and only then deletes the
    // directory that holds the database.
    state.reset();
    pool.join();
    std::filesystem::remove_all(dir);
  }
  // Runs one coroutine to its end on the calling thread and returns its result. The lambda may
  // hold `task` and `out` by reference because `io.run()` blocks until `io` has no work left.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    // A `run()` that ended for lack of work leaves the context stopped, and the next one would
    // return at once without this.
    io.restart();
    io.run();
    return std::move(*out);
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  std::filesystem::path dir;
  std::shared_ptr<ServiceState> state;
};

// Built on first use, before the caller's timed loop begins, and shared by both benchmarks and the
// signal count.
Host& host() {
  static Host h;
  return h;
}

void storage_alone(benchmark::State& s) {
  auto& h = host();
  for (auto _ : s) {
    // Taken inside the loop, so the lock is part of the measured time, as is freeing the rows.
    std::lock_guard lock(h.state->db.mutex);
    auto rows = storage::load_threads(h.state->db.value);
    benchmark::DoNotOptimize(rows);
  }
}

void through_dispatcher(benchmark::State& s) {
  auto& h = host();
  Requester requester;
  for (auto _ : s) {
    auto reply = h.run(handle_client_message(h.state, protocol::request::ListThreads{1}, requester));
    // Turning the reply into text is timed too, work that the storage benchmark doesn't have.
    auto text = protocol::serialize_server_message(*reply);
    benchmark::DoNotOptimize(text);
  }
}

// 1,000 signals, one a millisecond, against the loop with its real pause.
int coalesced_pushes() {
  auto& h = host();
  // Subscribed before `io` runs, so that the loop's first broadcast is counted.
  auto receiver = h.state->broadcast.subscribe();
  asio::co_spawn(h.io, thread_list_loop(h.state), asio::detached);
  int pushes = 0;
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(h.io);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
          h.state->signal_thread_list();
          // Deadlines are counted from `start`, so a late wake-up doesn't push back the later
          // ones: signal 0 waits until 1 ms, signal 999 until 1000 ms.
          timer.expires_at(start + std::chrono::milliseconds(i + 1));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Let the loop send what the last signals asked for.
        timer.expires_after(std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
        // Counts what has queued up in the receiver. A `Lagged` result is passed over without
        // being counted, and any other result that isn't a message ends the count.
        for (;;) {
          auto got = receiver.try_recv();
          if (std::holds_alternative<ServerMessagePtr>(got)) {
            ++pushes;
          } else if (!std::holds_alternative<ServerBroadcast::Lagged>(got)) {
            break;
          }
        }
        // Makes `run()` return even if the thread-list loop is still waiting on `io`.
        h.io.stop();
      },
      asio::detached);
  h.io.restart();
  h.io.run();
  return pushes;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("list_threads/storage_alone", storage_alone)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("list_threads/dispatcher", through_dispatcher)->Unit(benchmark::kMillisecond);
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("list_threads/dispatcher", "list_threads/storage_alone")) {
    fmt::print("list_threads of {} threads, the dispatcher's cached answer over a full read from storage: {:.2f}x "
               "(informational: a cache against a full read, not a peer of the same work)\n",
               kThreads, *r);
  }
  // Comes after the timings because it spawns a loop on the same `io` that `Host::run` waits to
  // see run out of work.
  fmt::print("1000 thread-list signals in one second: {} broadcasts (about 11 at most expected)\n",
             coalesced_pushes());
}
