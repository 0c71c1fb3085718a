// A host's push of 2,000 threads as the desktop takes it in: the frame read
// as a message, its rows written to desktop.db, the event handed on. Against
// the sqlite3 program inserting those rows in one transaction plus Node's
// JSON.parse of the frame, best of five, in one run:
// - the first push / the peer (target <= 1);
// - the same push again / the first (target <= 0.1): only changed rows are
//   written.
// Printed; nothing is asserted.
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/services/channel.hpp"
#include "desktop/services/host_event.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = velmoran::protocol;
namespace services = velmoran::desktop::services;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 2000;
constexpr int kRounds = 5;

// Builds the push as the host would send it, serialized to one message. The values depend on i
// alone, so each run of the program works on the same frame.
std::string threads_frame() {
  protocol::ServerMessage::Threads push;
  for (int i = 0; i < kThreads; ++i) {
    protocol::ThreadSummary t;
    // Multiplying by an odd number modulo 2^64 never maps two values of i to the same result, so
    // the ids are unique, and they do not arrive in sorted order as a plain counter would.
    t.id = fmt::format("{:016x}", 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1));
    // Spreads the threads over 40 projects, 50 in each.
    t.project_id = fmt::format("p{}", i % 40);
    t.cwd = fmt::format("/home/user/src/project-{}", i % 40);
    t.name = fmt::format("Fix the flaky test in module {} and tidy its fixtures", i);
    t.model = "claude-haiku-5-5";
    t.effort = "high";
    t.created_at = 1'760'000'000'000 + i * 1000;
    t.updated_at = t.created_at + 500'000;
    t.entry_count = static_cast<std::uint64_t>(40 + i % 300);
    t.last_run_ms = 61'000 + i;
    // This list and the spend below are repeated as literal text in insert_script; change them in
    // both places, or the two sides no longer write the same rows.
    t.pinned_entries = {"00000000000000a1"};
    t.spend = {120'000, 8'000, 90'000, 0.42};
    // Gives 286 of the 2000 threads a parent; for the others insert_script writes NULL.
    if (i % 7 == 0) t.parent_id = "0000000000000001";
    push.threads.push_back(std::move(t));
  }
  return protocol::serialize_server_message(push);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A negative total means that the ingest failed, which is what a default-made value says.
struct Took {
  double total = -1, taken = 0;  // ms
};

// What a connection does with one frame: read it, write it to the cache, hand it on.
Took ingest(services::SharedCache& cache, services::Channel<services::HostEvent>& events, std::string frame) {
  // The frame came in by value, so the caller's copy is made before the clock starts and is not
  // counted.
  const auto start = Clock::now();
  auto [message, cuts, cached, left_out] = services::take_host_frame(cache, "remote", std::move(frame));
  const double taken = ms_since(start);
  // A push counts only if it was parsed, cached and had nothing left out; otherwise a quick
  // partial run could pass as the best.
  if (!message || !cached || left_out) return {};
  events.send(services::HostEvent{
      services::HostEvent::Message{"remote", std::make_unique<protocol::ServerMessage>(std::move(*message))}});
  const double took = ms_since(start);
  // Comes after the clock is read, so emptying the channel is not part of the time.
  events.discard();
  return {took, taken};
}

// Opens a database file of its own for each round, so that a first push finds no rows from an
// earlier one. A failure to open ends the program.
std::unique_ptr<services::SharedCache> fresh_cache(const fs::path& dir, int round) {
  auto cache = services::open_cache(dir / fmt::format("desktop-{}.db", round));
  if (!cache) {
    fmt::print(stderr, "{}\n", cache.error().full());
    std::exit(1);
  }
  return std::make_unique<services::SharedCache>(std::move(*cache));
}

// The rows as the sqlite3 program would insert them, into the same table.
std::string insert_script(const std::string& frame) {
  auto message = protocol::parse_server_message(frame);
  std::string sql =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;\n"
      "CREATE TABLE threads (host TEXT NOT NULL, id TEXT NOT NULL, project_id TEXT, cwd TEXT NOT NULL, name TEXT, "
      "model TEXT, thinking_level TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, entry_count INTEGER "
      "NOT NULL, last_run_ms INTEGER, archived INTEGER NOT NULL DEFAULT 0, workspace TEXT, parent_id TEXT, snoozed "
      "INTEGER NOT NULL DEFAULT 0, prompted_at INTEGER, pinned INTEGER NOT NULL DEFAULT 0, seen_at INTEGER, "
      "pinned_entries TEXT, spend TEXT, forked_from TEXT, PRIMARY KEY (host, id));\nBEGIN;\n";
  // The optional fields are read without a check because threads_frame sets them on all threads;
  // parent_id is the exception and is tested.
  for (const auto& t : std::get<protocol::ServerMessage::Threads>(*message).threads) {
    // The INSERT names no columns, so its 21 values must follow the order of the table above;
    // effort goes into thinking_level. Text is put between the quotes unchanged, so the values
    // from threads_frame must not contain a single quote. Doubled braces come out of fmt as single
    // ones.
    sql += fmt::format(
        "INSERT INTO threads VALUES ('remote','{}','{}','{}','{}','{}','{}',{},{},{},{},0,NULL,{},0,NULL,0,NULL,"
        "'[\"00000000000000a1\"]','{{\"input\":120000,\"output\":8000,\"cached\":90000,\"cost\":0.42}}',NULL);\n",
        t.id, *t.project_id, t.cwd, *t.name, *t.model, *t.effort, t.created_at, t.updated_at, t.entry_count,
        *t.last_run_ms, t.parent_id ? "'" + *t.parent_id + "'" : std::string("NULL"));
  }
  return sql + "COMMIT;\n";
}

// Wall time of a shell command, with the start of the shell and the program included; -1 if it did
// not exit with 0.
double run_ms(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return ms_since(start);
}

}  // namespace

int main() {
  const fs::path dir = fs::current_path() / fmt::format("bench_desktop_ingest_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string frame = threads_frame();
  // Each of these streams closes at the end of its statement, so the files are complete before the
  // programs read them.
  std::ofstream(dir / "frame.json") << frame;
  std::ofstream(dir / "insert.sql") << insert_script(frame);
  std::ofstream(dir / "empty.sql") << "";
  services::Channel<services::HostEvent> events;

  int round = 0;
  // The huge start value lets the first successful repeat replace it.
  Took again{1e300, 0};
  auto ours = [&] {
    auto cache = fresh_cache(dir, round++);
    const Took first = ingest(*cache, events, frame);
    // Uses the same cache as the line above: the rows are already there, and this measures what an
    // unchanged push costs.
    const Took repeated = ingest(*cache, events, frame);
    if (first.total < 0 || repeated.total < 0) return -1.0;
    // The best repeat is tracked apart from the best first push, so the two printed times may come
    // from different rounds.
    if (repeated.total < again.total) again = repeated;
    return first.total;
  };
  auto peer = [&] {
    // Only ours raises round, so after its first run this is peer-1.db. The name has to be new
    // each time because the script creates its table.
    const auto db = dir / fmt::format("peer-{}.db", round);
    const double insert =
        run_ms(fmt::format("sqlite3 '{}' < '{}' > /dev/null", db.string(), (dir / "insert.sql").string()));
    // An empty script measures just the start of the shell and sqlite3, which is taken off the
    // insert time below.
    const double startup =
        run_ms(fmt::format("sqlite3 '{}-empty' < '{}' > /dev/null", db.string(), (dir / "empty.sql").string()));
    // Node times JSON.parse from the inside, so its own start and the reading of the file are left
    // out.
    const auto parse = velmoran::bench::number_printed_by(fmt::format(
        "node -e 'const t = require(\"fs\").readFileSync(\"{}\", \"utf8\"); const s = performance.now(); "
        "JSON.parse(t); console.log(performance.now() - s)'",
        (dir / "frame.json").string()));
    if (insert < 0 || startup < 0 || !parse) return -1.0;
    // With 30 ms for the insert, 5 ms for the start and 4 ms for the parse this gives 29 ms. Noise
    // can make the start look slower than the insert, and the difference then counts as 0.
    return std::max(insert - startup, 0.0) + *parse;
  };
  const auto best = velmoran::bench::best_of(kRounds, ours, peer);
  // Done before the result is checked, so the folder is also removed when a run failed.
  fs::remove_all(dir);
  if (!best) {
    fmt::print(stderr, "a run failed\n");
    return 1;
  }
  fmt::print("first push of {} threads: {:.2f} ms; again: {:.2f} ms, {:.2f} of them reading and caching the frame; "
             "sqlite3 + JSON.parse: {:.2f} ms\n",
             kThreads, best->first, again.total, again.taken, best->second);
  fmt::print("first push / sqlite3 + JSON.parse (target <= 1):  {:.2f}\n", best->first / best->second);
  fmt::print("the same push again / the first (target <= 0.1): {:.3f}\n", again.total / best->first);
  return 0;
}
