// Thread storage against the limits beneath it, as ratios from one run:
// - appends per second over the disk's fdatasync rate in the same folder,
//   in alternating rounds (each append is one durable commit, one fdatasync
//   of the WAL; target >= 0.5), and over an fdatasync of as many bytes as
//   the append writes to the WAL, with the WAL pages it writes;
// - the full thread list (2,000 threads, 200,000 entries) over the same
//   SELECTs stepped bare through the sqlite3 API (target <= 2);
// - search over the bare MATCH ... ORDER BY rank LIMIT ? (target <= 1.2).
// Printed; nothing is asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/database.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/threads.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = velmoran::protocol;
namespace storage = velmoran::service::storage;

constexpr int kThreads = 2000;
constexpr int kEntriesPerThread = 100;
constexpr std::int64_t kSearchLimit = 20;
// One whole word (in about 1.5% of the entries) and one broad prefix.
const char* const kSearchQuery = "wordanki ve";

// 2,000 made-up words of three syllables.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const char* a : {"wor", "ve", "ka", "lo", "mi", "su", "te", "ra", "no", "pi"}) {
      for (const char* b : {"dan", "lek", "mos", "tir", "bu", "zen", "qua", "fo"}) {
        for (const char* c : {"ki", "ra", "to", "mu", "sel", "vy", "pa", "dor", "ne", "li", "go", "ha", "ze",
                              "wu", "fi", "bo", "ty", "xa",  "ce", "jo", "qi",  "du", "me", "sy", "lo"}) {
          out.push_back(std::string(a) + b + c);
        }
      }
    }
    return out;
  }();
  return words;
}

std::string text_of(int seed, int words) {
  const auto& v = vocabulary();
  std::string out;
  for (int k = 0; k < words; ++k) {
    if (k > 0) out += ' ';
    std::uint64_t x = static_cast<std::uint64_t>(seed) << 8 | static_cast<std::uint64_t>(k);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;  // splitmix64's finaliser
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    out += v[(x ^ (x >> 31)) % v.size()];
  }
  return out;
}

protocol::Entry entry_at(int thread, int k) {
  protocol::Entry e;
  e.id = fmt::format("{:016x}", thread * kEntriesPerThread + k);
  if (k > 0) e.parent_id = fmt::format("{:016x}", thread * kEntriesPerThread + k - 1);
  e.at = 1766000000000 + k;
  protocol::Block text = protocol::Block::Text{text_of(thread * kEntriesPerThread + k, 30), {}};
  if (k % 2 == 0) {
    e.body = protocol::Body::User{{text}};
  } else {
    protocol::Assistant reply;
    reply.content = {text};
    reply.model = "m-large";
    reply.provider = "anthropic";
    reply.usage = {.input = 1200, .output = 300, .cache_read = 900, .cost = {0.01, 0.02, 0.001, 0}};
    e.body = reply;
  }
  return e;
}

template <class T>
T must(velmoran::Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().full());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The list fixture: filled once through the real append path, without
// waiting for the disk (that is the append benchmark's business).
void fill(const fs::path& db_path) {
  auto store = must(storage::open_store(db_path), "open");
  must(store.db.execute("PRAGMA synchronous = OFF"), "pragma");
  for (int t = 0; t < kThreads; ++t) {
    std::string id = fmt::format("thread-{:04}", t);
    must(storage::insert_thread(store, id, "p", "/srv/app", std::nullopt, text_of(t, 4), t), "insert");
    for (int k = 0; k < kEntriesPerThread; ++k)
      must(storage::append_entry(store, id, entry_at(t, k), t + k), "append");
    if (t % 10 == 0) {
      protocol::Ask ask{"a", {protocol::Question{"Which one?", {"this", "that"}, false, false}}};
      must(storage::put_ask(store, id, ask, t), "ask");
      must(storage::set_message_pin(store, id, fmt::format("{:016x}", t * kEntriesPerThread), true), "pin");
    }
  }
}

struct Fixture {
  fs::path dir;
  fs::path append_db;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Filled on first use, so a filter that skips the list skips the filling.
const fs::path& list_db() {
  static const fs::path path = [] {
    auto p = fixture().dir / "list.db";
    fmt::print("filling {} threads of {} entries...\n", kThreads, kEntriesPerThread);
    fill(p);
    return p;
  }();
  return path;
}

// Microseconds a durable append takes, an fdatasync of one more page of a
// file in the same folder, and one of as many more bytes as an append
// writes to the WAL (`wal_bytes`): measured in alternating rounds of the
// same count, so a disk that other work shares slows all alike; the
// median round of each.
struct AppendTimes {
  double append_us;
  double page_sync_us;
  double wal_sync_us;
};

AppendTimes append_and_sync_us(std::size_t wal_bytes) {
  constexpr int kRounds = 15;
  constexpr int kEach = 40;
  using Clock = std::chrono::steady_clock;
  auto us_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kEach;
  };
  const auto path = fixture().dir / "sync.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) must<void>(velmoran::fail("open sync.bin"), "open");
  off_t at = 0;
  auto synced_us = [&](const std::string& bytes) {
    const auto start = Clock::now();
    for (int n = 0; n < kEach; ++n) {
      if (::pwrite(fd, bytes.data(), bytes.size(), at) < 0 || ::fdatasync(fd) != 0) {
        must<void>(velmoran::fail("write sync.bin"), "sync");
      }
      at += static_cast<off_t>(bytes.size());
    }
    return us_since(start);
  };
  const std::string page(4096, 'x');
  const std::string wal(wal_bytes, 'x');
  auto store = must(storage::open_store(fixture().append_db), "open");
  must(storage::insert_thread(store, "t", "p", "/w", std::nullopt, std::nullopt, 1), "insert");
  int k = 0;
  std::vector<double> appends;
  std::vector<double> page_syncs;
  std::vector<double> wal_syncs;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int n = 0; n < kEach; ++n) {
      auto e = entry_at(0, k % kEntriesPerThread);
      e.id = fmt::format("{:016x}", k++);
      must(storage::append_entry(store, "t", std::move(e), k), "append");
    }
    appends.push_back(us_since(start));
    page_syncs.push_back(synced_us(page));
    wal_syncs.push_back(synced_us(wal));
  }
  ::close(fd);
  using velmoran::bench::median;
  return {median(appends), median(page_syncs), median(wal_syncs)};
}

// WAL pages per append, in a new file's one thread and spread over the
// list's 2,000 threads: checkpoints are held off, so the log keeps every
// frame the appends wrote.
double wal_pages_per_append(const fs::path& path, bool fresh) {
  constexpr int kAppends = 200;
  auto store = must(storage::open_store(path), "open");
  if (fresh) must(storage::insert_thread(store, "t", "p", "/w", std::nullopt, std::nullopt, 1), "insert");
  must(store.db.exec("PRAGMA wal_autocheckpoint = 0; PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  for (int n = 0; n < kAppends; ++n) {
    auto e = entry_at(0, n % kEntriesPerThread);
    e.id = fmt::format("w{:015x}", n);
    const std::string thread = fresh ? "t" : fmt::format("thread-{:04}", n * 7919 % kThreads);
    must(storage::append_entry(store, thread, std::move(e), 1767000000000 + n), "append");
  }
  auto frames = must(store.db.query("PRAGMA wal_checkpoint"), "checkpoint");
  if (!must(frames.step(), "checkpoint")) must<void>(velmoran::fail("no checkpoint row"), "checkpoint");
  return static_cast<double>(must(frames.integer(1), "checkpoint")) / kAppends;
}

void thread_list(benchmark::State& state) {
  auto store = must(storage::open_store(list_db()), "open");
  for (auto _ : state) {
    auto list = storage::load_threads(store);
    if (!list || list->size() != kThreads) state.SkipWithError("the list came back wrong");
    benchmark::DoNotOptimize(list);
  }
}

// The same three statements, stepped with every column touched.
void bare_thread_list(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(list_db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::vector<sqlite3_stmt*> stmts;
  for (const char* sql :
       {"SELECT thread_id, json FROM asks ORDER BY created_at, rowid",
        "SELECT thread_id, entry_id FROM message_pins ORDER BY rowid",
        velmoran::bench::kThreadListQuery}) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    stmts.push_back(stmt);
  }
  for (auto _ : state) {
    std::size_t sum = 0;
    for (auto* stmt : stmts) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          sum += static_cast<std::size_t>(sqlite3_column_type(stmt, c) == SQLITE_TEXT
                                              ? sqlite3_column_bytes(stmt, c)
                                              : sqlite3_column_int64(stmt, c));
        }
      }
      sqlite3_reset(stmt);
    }
    benchmark::DoNotOptimize(sum);
  }
  for (auto* stmt : stmts) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void search(benchmark::State& state) {
  auto store = must(storage::open_store(list_db()), "open");
  for (auto _ : state) {
    auto hits = storage::search_entries(store, kSearchQuery, kSearchLimit);
    if (!hits) state.SkipWithError(hits.error().full().c_str());
    if (hits && hits->empty()) state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
}

void bare_search(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(list_db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db,
                     "SELECT thread_id, snippet(entries_fts, 1, '', '', '\u2026', 16) FROM entries_fts "
                     "WHERE entries_fts MATCH ?1 ORDER BY rank LIMIT ?2",
                     -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  const std::string match = storage::match_expression(kSearchQuery).value();
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, kSearchLimit * 20);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  auto& f = fixture();
  // Beside the build, not in a memory-backed /tmp: the sync rate must be the disk's.
  f.dir = fs::current_path() / fmt::format("bench_storage_{}", ::getpid());
  fs::remove_all(f.dir);
  fs::create_directories(f.dir);
  f.append_db = f.dir / "append.db";

  benchmark::RegisterBenchmark("bare/thread_list", bare_thread_list)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("load_threads", thread_list)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("bare/search", bare_search);
  benchmark::RegisterBenchmark("search_entries", search);
  const auto t = velmoran::bench::run_benchmarks(argc, argv);
  // A WAL frame is a page and its 24-byte header.
  const double new_file_pages = wal_pages_per_append(f.dir / "pages.db", true);
  const auto times = append_and_sync_us(static_cast<std::size_t>(new_file_pages * (4096 + 24)));
  fmt::print("append_entry {:.0f} us, fdatasync {:.0f} us, of an append's WAL bytes {:.0f} us\n", times.append_us,
             times.page_sync_us, times.wal_sync_us);
  fmt::print("appends per second / fdatasync per second (target >= 0.5): {:.2f}\n",
             times.page_sync_us / times.append_us);
  fmt::print("appends per second / its WAL bytes' fdatasync per second:  {:.2f}\n",
             times.wal_sync_us / times.append_us);
  fmt::print("WAL pages per append: {:.1f} in a new file, {:.1f} in the list's file\n", new_file_pages,
             wal_pages_per_append(list_db(), false));
  fmt::print("load_threads / bare SELECTs (target <= 2):                 {:.2f}\n",
             t["load_threads"] / t["bare/thread_list"]);
  fmt::print("search_entries / bare MATCH (target <= 1.2):               {:.2f}\n",
             t["search_entries"] / t["bare/search"]);
  fs::remove_all(f.dir);
  return 0;
}
