// The thread list at scale: 100, 1,000 and 10,000 threads with 10 and 1,000
// entries each (10,000 x 1,000 only with --large: ten million entries take
// minutes to seed). For each size, in one run against the same file:
//   bare SELECT   every threads row stepped and its columns read, raw SQLite
//   before        the list query as it was: a COUNT(*) of each thread's log
//                 and a sort of all rows
//   full read     load_threads on a read-only connection, as a first list does
//   cached        list_threads through the dispatcher with nothing changed
//   one change    list_threads through the dispatcher after a rename
//   /ws           list_threads over /ws of the service's own edge, 1 and 10
//                 clients, each sending its next request once answered, for
//                 a fixed time
//   canned        the same clients against a server that only sends the
//                 service's reply, canned
// Medians in milliseconds, then the ratios the list is held to. Printed;
// nothing is asserted.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/loops.hpp"
#include "bench_support.hpp"
#include "canned_server.hpp"
#include "protocol/server_message.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/startup/service_edge.hpp"
#include "service/storage/read_pool.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace velmoran;
using namespace velmoran::service;
using Clock = std::chrono::steady_clock;

// As the service runs: four io threads, four blocking threads, four readers.
constexpr int kThreads = 4;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `once` until both 15 runs and 0.3 s are done; the median run.
double timed(const std::function<void()>& once) {
  std::vector<double> runs;
  const auto start = Clock::now();
  while (runs.size() < 15 || ms_since(start) < 300) {
    const auto t = Clock::now();
    once();
    runs.push_back(ms_since(t));
  }
  return velmoran::bench::median(runs);
}

template <class T>
void check(const Result<T>& ok) {
  if (!ok) throw std::runtime_error(ok.error().full());
}

// Threads with shuffled update times and logs of user messages, written in
// one transaction by SQL alone; the counts come from the triggers.
void seed(storage::Store& store, int threads, int entries) {
  check(store.db.exec("BEGIN"));
  check(store.db.exec("INSERT INTO projects VALUES ('p1', '/home/u/project', NULL, 1, NULL)"));
  check(store.db
            .execute("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < ?1) "
                     "INSERT INTO threads (id, project_id, cwd, workspace, name, model, effort, tools, created_at, "
                     "updated_at, prompted_at, last_run_ms, spend_cost, spend_input, spend_output) "
                     "SELECT printf('0190c1f2-7a3b-7c4d-8e5f-%012d', k), 'p1', '/home/u/project', "
                     "CASE WHEN k % 3 = 0 THEN printf('ws-%d', k) END, printf('Thread number %d, about a fix', k), "
                     "'claude-x', 'high', '[\"read\",\"shell\"]', 1766000000000 + k, "
                     "1766000000000 + (k * 7919) % ?1, 1766000000000 + k, 1234, 0.25, 1200, 340 FROM n",
                     threads));
  check(store.db
            .execute("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < ?1) "
                     "INSERT INTO entries (thread_id, seq, id, parent_id, at, kind, json) "
                     "SELECT t.id, n.k, printf('%016x', t.rowid * 100000 + n.k), NULL, t.created_at + n.k, 'user', "
                     "'{\"type\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a message of the usual length, "
                     "asking the agent to look at one more thing in the code\"}]}' FROM threads t, n",
                     entries));
  check(store.db.exec("INSERT INTO asks SELECT id, 'k', '{\"id\":\"k\",\"questions\":[{\"question\":\"go on?\"}]}', "
                      "1 FROM threads WHERE rowid % 50 = 0;"
                      "INSERT INTO message_pins SELECT id, printf('%016x', rowid * 100000) FROM threads "
                      "WHERE rowid % 20 = 0;"
                      "COMMIT"));
}

// Steps every row of `sql` and reads each column as what it holds.
void step_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) & 1); break;
        case SQLITE_FLOAT: bytes += sqlite3_column_double(stmt, c) > 0 ? 1 : 0; break;
        case SQLITE_TEXT: bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) + (sqlite3_column_text(stmt, c) != nullptr); break;
        default: break;
      }
    }
  }
  sqlite3_finalize(stmt);
  if (bytes == 0) throw std::runtime_error("nothing read");
}

constexpr const char* kBefore =
    "SELECT t.id, p.id, t.cwd, t.name, t.model, t.effort, t.created_at, t.updated_at, "
    "(SELECT COUNT(*) FROM entries e WHERE e.thread_id = t.id), t.archived_at IS NOT NULL, "
    "t.last_run_ms, t.workspace, t.parent_id, "
    "t.snoozed_at IS NOT NULL AND t.updated_at <= t.snoozed_at, t.prompted_at, t.pinned, t.seen_at, "
    "t.spend_cost, t.spend_input, t.spend_output, t.spend_cached, t.forked_from, t.forked_at, t.locked "
    "FROM threads t LEFT JOIN projects p ON p.id = t.project_id AND p.deleted_at IS NULL "
    "ORDER BY t.updated_at DESC";

struct Host {
  Host(int threads, int entries) : dir(std::filesystem::temp_directory_path() / fmt::format("bench_scale_{}", ::getpid())) {
    std::filesystem::remove_all(dir);
    auto store = storage::open_store(dir / "service.db");
    if (!store) throw std::runtime_error(store.error().full());
    seed(*store, threads, entries);
    state = std::make_shared<ServiceState>("bench", "id", dir, std::move(*store),
                                           ServerBroadcast::make(kBroadcastCapacity).first, io.get_executor(),
                                           pool.get_executor());
    auto readers = storage::ReadPool::open(dir / "service.db", kThreads);
    if (!readers) throw std::runtime_error(readers.error().full());
    state->readers = std::move(*readers);
    state->connection_loops = &loops;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    // As the service does, the serving task alone holds the edge, which goes
    // with the runtime.
    auto serve = [state = state, acceptor = std::move(acceptor)]() mutable -> asio::awaitable<void> {
      auto edge = std::make_shared<startup::ServiceEdge>(state);
      (void)co_await edge->serve(std::move(acceptor), std::nullopt);
    };
    asio::co_spawn(io, std::move(serve), asio::detached);
    for (int i = 0; i < kThreads; ++i) io_threads.emplace_back([this] { io.run(); });
  }
  // Stops the runtime and removes the folder. The rest is left to the end
  // of the program: tasks parked in the stopped runtime still hold the state.
  void stop() {
    io.stop();
    for (auto& t : io_threads) t.join();
    loops.stop();
    pool.join();
    loops.shutdown();
    std::filesystem::remove_all(dir);
  }

  // Runs a request through the dispatcher from a thread outside the runtime.
  void list_in_process() {
    std::promise<void> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto reply = co_await handle_client_message(state, protocol::request::ListThreads{1}, Requester{});
          if (!reply || std::get<protocol::ServerMessage::Threads>(*reply).threads.empty()) std::abort();
          done.set_value();
        },
        asio::detached);
    done.get_future().wait();
  }

  std::filesystem::path dir;
  velmoran::async::LoopPool loops{kThreads};
  asio::io_context io;
  asio::thread_pool pool{kThreads};
  std::shared_ptr<ServiceState> state;
  std::vector<std::thread> io_threads;
  std::uint16_t port = 0;
};

struct Rate {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

using Socket = beast::websocket::stream<asio::ip::tcp::socket>;

// Connects `ws` to /ws and reads its hello.
void greeted(Socket& ws, std::uint16_t port) {
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.read_message_max(512u << 20);
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  beast::flat_buffer hello;
  ws.read(hello);
}

// `clients` connections, each sending list_threads and reading its answer
// until the window closes, once all are connected: the replies that landed
// after a warm-up, over the window's measured time.
Rate over_ws(std::uint16_t port, int clients) {
  constexpr auto kWarmUp = std::chrono::milliseconds(300);
  constexpr auto kMeasured = std::chrono::milliseconds(2000);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point from;
  Clock::time_point until;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      Socket ws(io);
      greeted(ws, port);
      beast::flat_buffer buffer;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0;; ++i) {
        const auto start = Clock::now();
        if (start >= until) break;
        ws.write(asio::buffer(fmt::format(R"({{"type":"list_threads","id":{}}})", i)));
        ws.read(buffer);
        buffer.consume(buffer.size());
        const auto end = Clock::now();
        if (end >= from && end < until) latencies[static_cast<std::size_t>(c)].push_back(ms_since(start));
      }
      ws.close(beast::websocket::close_code::normal);
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  from = Clock::now() + kWarmUp;
  until = from + kMeasured;
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  const double seconds = std::chrono::duration<double>(kMeasured).count();
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// The reply the service gives one list_threads over /ws.
std::string one_reply(std::uint16_t port) {
  asio::io_context io;
  Socket ws(io);
  greeted(ws, port);
  beast::flat_buffer buffer;
  ws.write(asio::buffer(std::string(R"({"type":"list_threads","id":1})")));
  ws.read(buffer);
  std::string reply = beast::buffers_to_string(buffer.data());
  ws.close(beast::websocket::close_code::normal);
  return reply;
}

struct Row {
  int threads = 0;
  int entries = 0;
  double bare = 0, before = 0, query = 0, full = 0, cached = 0, changed = 0, serialise = 0;
  std::size_t reply_bytes = 0;
  Rate one, ten, canned_one, canned_ten;
};

Row measure(int threads, int entries) {
  Row r{threads, entries};
  const auto seeding = Clock::now();
  auto& host = *new Host(threads, entries);
  fmt::print(stderr, "seeded {} x {} in {:.1f} s\n", threads, entries, ms_since(seeding) / 1000);
  {
    auto lease = host.state->readers->lease();
    sqlite3* raw = nullptr;
    const auto path = (host.dir / "service.db").string();
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    r.bare = timed([&] { step_all(raw, "SELECT * FROM threads"); });
    r.before = timed([&] { step_all(raw, kBefore); });
    r.query = timed([&] { step_all(raw, velmoran::bench::kThreadListQuery); });
    sqlite3_close(raw);
    r.full = timed([&] {
      auto rows = storage::load_threads(lease.store());
      if (!rows) std::abort();
    });
  }
  host.list_in_process();
  r.cached = timed([&] { host.list_in_process(); });
  int n = 0;
  std::vector<double> changed;
  for (int i = 0; i < 15; ++i) {
    {
      std::lock_guard lock(host.state->db.mutex);
      auto id = fmt::format("0190c1f2-7a3b-7c4d-8e5f-{:012}", (n++ * 37) % threads);
      check(storage::rename_thread(host.state->db.value, id, fmt::format("renamed {}", n)));
    }
    const auto t = Clock::now();
    host.list_in_process();
    changed.push_back(ms_since(t));
  }
  r.changed = velmoran::bench::median(changed);
  {
    const protocol::ServerMessage reply = protocol::ServerMessage::Threads{1, storage::load_threads(host.state->db.value).value()};
    r.reply_bytes = protocol::serialize_server_message(reply).size();
    r.serialise = timed([&] { r.reply_bytes = protocol::serialize_server_message(reply).size(); });
  }
  r.one = over_ws(host.port, 1);
  r.ten = over_ws(host.port, 10);
  {
    velmoran::bench::CannedServer canned(one_reply(host.port));
    r.canned_one = over_ws(canned.port, 1);
    r.canned_ten = over_ws(canned.port, 10);
  }
  host.stop();
  return r;
}

}  // namespace

// No argument: every size up to a million entries; --large: all six;
// otherwise the sizes named, as 10000x10.
int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> sizes;
  const bool large = argc > 1 && std::string_view(argv[1]) == "--large";
  for (int k = 1; k < argc && !large; ++k) {
    int threads = 0;
    int entries = 0;
    if (std::sscanf(argv[k], "%dx%d", &threads, &entries) != 2) {
      fmt::print(stderr, "usage: bench_scale [--large | THREADSxENTRIES...]\n");
      return 2;
    }
    sizes.emplace_back(threads, entries);
  }
  if (sizes.empty()) {
    for (int threads : {100, 1000, 10000}) {
      for (int entries : {10, 1000}) {
        if (threads * entries <= 1'000'000 || large) sizes.emplace_back(threads, entries);
      }
    }
  }
  std::vector<Row> rows;
  for (auto [threads, entries] : sizes) rows.push_back(measure(threads, entries));
  fmt::print("{:>15} | {:>7} {:>7} {:>7} {:>7} {:>7} {:>7} | {:>8} {:>7} | {:>6} {:>6} | {:>6} {:>6} {:>7} | {:>5} | "
             "{:>7} {:>7}\n",
             "threads x log", "bare", "before", "query", "full", "cached", "change", "reply", "write", "1 p50",
             "/s", "10 p50", "p99", "/s", "10/1", "canned1", "canned10");
  for (const auto& r : rows) {
    fmt::print("{:>15} | {:7.2f} {:7.2f} {:7.2f} {:7.2f} {:7.2f} {:7.2f} | {:6.2f}MB {:7.2f} | {:6.2f} {:6.0f} | "
               "{:6.2f} {:6.2f} {:7.0f} | {:5.2f} | {:7.0f} {:7.0f}\n",
               fmt::format("{} x {}", r.threads, r.entries), r.bare, r.before, r.query, r.full, r.cached, r.changed,
               static_cast<double>(r.reply_bytes) / 1e6, r.serialise, r.one.p50_ms, r.one.per_second, r.ten.p50_ms,
               r.ten.p99_ms, r.ten.per_second, r.ten.per_second / r.one.per_second, r.canned_one.per_second,
               r.canned_ten.per_second);
  }
  fmt::print("\nfull read / bare SELECT (at most 1.5): ");
  for (const auto& r : rows) fmt::print("{} x {}: {:.2f}  ", r.threads, r.entries, r.full / r.bare);
  fmt::print("\nfull read, 1,000 over 10 entries a thread (at most 1.2): ");
  for (const auto& a : rows) {
    for (const auto& b : rows) {
      if (a.threads == b.threads && a.entries == 1000 && b.entries == 10) {
        fmt::print("{} threads: {:.2f}  ", a.threads, a.full / b.full);
      }
    }
  }
  // A server that only sends the same canned reply is what /ws cannot beat
  // on this machine, one client or ten.
  fmt::print("\n/ws over the canned server, requests a second, 1 client (at least 0.5): ");
  for (const auto& r : rows) {
    fmt::print("{} x {}: {:.2f}  ", r.threads, r.entries, r.one.per_second / r.canned_one.per_second);
  }
  fmt::print("\n/ws over the canned server, requests a second, 10 clients (at least 0.9): ");
  for (const auto& r : rows) {
    fmt::print("{} x {}: {:.2f}  ", r.threads, r.entries, r.ten.per_second / r.canned_ten.per_second);
  }
  fmt::print("\n");
}
