/*
 * Lists, inserts, forks and deletes thread rows, and walks their parent links. One select text
 * serves both the full list and the read of chosen rowids, and one reader turns its rows into
 * summaries. load_threads gathers asks and pins by thread first, then moves each thread's share
 * into its summary as the rows arrive. Fork and delete each work in a transaction, and a fork
 * reads its new row back through the same list reader once the copy is committed.
 */
#include "service/storage/threads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_record.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

// The rows of the list, each with its rowid last; the index on updated_at
// serves the order.
constexpr std::string_view kThreadList =
    "SELECT t.id, p.id, t.cwd, t.name, t.model, t.effort, t.created_at, t.updated_at, "
    "t.entry_count, t.archived_at IS NOT NULL, "
    "t.last_run_ms, t.workspace, t.parent_id, "
    "t.snoozed_at IS NOT NULL AND t.updated_at <= t.snoozed_at, t.prompted_at, t.pinned, t.seen_at, "
    "t.spend_cost, t.spend_input, t.spend_output, t.spend_cached, t.forked_from, t.forked_at, t.locked, "
    "t.rowid FROM threads t LEFT JOIN projects p ON p.id = t.project_id AND p.deleted_at IS NULL ";
// The rowid settles ties, so equal times still have one definite order. listed_before states the
// same rule in C++, and the two must agree.
constexpr std::string_view kListOrder = "ORDER BY t.updated_at DESC, t.rowid DESC";

// Reads a row of the list into `s`, in place: a list of thousands is not
// moved row by row. The row's rowid, or the first failure.
Result<std::int64_t> read_listed(const sqlite::Query& q, protocol::ThreadSummary& s) {
  // Columns are taken in the order the select names them, so a column added to kThreadList needs
  // its read at the same place here. A failed read is held back until finish.
  Columns c(q);
  s.id = c.text();
  // This is the id from the joined projects row, not t.project_id, so it is empty once the project
  // is deleted although the thread still stores the id.
  s.project_id = c.optional_text();
  s.cwd = c.text();
  s.name = c.optional_text();
  s.model = c.optional_text();
  s.effort = c.optional_text();
  s.created_at = c.integer();
  s.updated_at = c.integer();
  s.entry_count = loaded_count(c.integer());
  s.archived = c.flag();
  s.last_run_ms = c.optional_integer();
  s.workspace = c.optional_text();
  s.parent_id = c.optional_text();
  // Worked out in the query: with snoozed_at 30, an update at 40 ends the snooze because 40 <= 30
  // is false, while snoozed_at itself stays set. Without a snoozed_at the first half is 0, so the
  // result is 0 and not NULL.
  s.snoozed = c.flag();
  s.prompted_at = c.optional_integer();
  s.pinned = c.flag();
  s.seen_at = c.optional_integer();
  s.spend.cost = c.real();
  s.spend.input = loaded_count(c.integer());
  s.spend.output = loaded_count(c.integer());
  s.spend.cached = loaded_count(c.integer());
  auto forked_from = c.optional_text();
  auto forked_at = c.optional_text();
  // Both halves are needed; with one missing the summary has no fork link.
  if (forked_from && forked_at) s.forked_from = protocol::ForkedFrom{std::move(*forked_from), std::move(*forked_at)};
  s.locked = c.flag();
  const std::int64_t row = c.integer();
  return c.finish(row);
}

// Every row of the list query, each read in place into what `place` adds
// to `out`.
template <class T, class Place>
Result<std::vector<T>> read_list(Result<sqlite::Query> q, Place place) {
  // Takes the query as a Result, so callers can pass a failed one straight in and get its error
  // back.
  if (!q) return std::unexpected(std::move(q.error()));
  std::vector<T> out;
  for (;;) {
    auto more = q->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    // The new element is filled where it stands. The reference holds only until the next
    // emplace_back, which may move the storage, so `place` must not keep it. One failed row drops
    // the whole list.
    if (auto ok = place(*q, out.emplace_back()); !ok) return std::unexpected(std::move(ok.error()));
  }
}

const std::string& all_listed() {
  static const std::string all = fmt::format("{}{}", kThreadList, kListOrder);
  return all;
}

// The new row and the copied branch, in one transaction.
Result<void> copy_branch(Store& store, const std::string& source, const std::string& entry_id,
                         const std::string& new_id, std::int64_t now) {
  // The log is read inside the transaction, so the copy is of what was read.
  auto tx = Transaction::begin(store.db);
  // A return before the commit at the end leaves the transaction uncommitted, so neither the new
  // row nor a part of the branch is kept.
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto log = load_entries(store, source);
  if (!log) return std::unexpected(std::move(log.error()));
  // Two levels of failure: an error means the log could not be read, an empty optional means there
  // is no such thread.
  if (!*log) return fail("no such thread");
  // With a log of a, b, c, d, c2, d2 where c2 follows b, the branch to d2 is a, b, c2, d2. It
  // holds pointers to entries, so the log stays in scope until the copy is done.
  auto branch = protocol::branch_to_entry(**log, entry_id);
  if (branch.empty()) return fail("no such entry in the thread");
  const bool unreadable = std::ranges::any_of(
      branch, [](const auto* e) { return std::holds_alternative<protocol::Body::Unknown>(e->body); });

  // The lock survives only if the source is locked and ?2 is true: 1 AND 1 gives 1, 1 AND 0 gives
  // 0. One time, ?3, fills both created_at and updated_at. Columns not named here, such as
  // workspace, pinned and parent_id, are not taken from the source.
  auto row = store.db.execute(
      "INSERT INTO threads (id, project_id, cwd, name, model, effort, tools, locked, created_at, "
      "updated_at, forked_from, forked_at) "
      "SELECT ?1, project_id, cwd, name, model, effort, tools, locked AND ?2, ?3, ?3, id, ?4 "
      "FROM threads WHERE id = ?5",
      new_id, unreadable, now, entry_id, source);
  if (!row) return std::unexpected(std::move(row.error()));

  // Each row is copied as stored: a body this host cannot read keeps its
  // text and kind whole.
  std::int64_t seq = 0;
  for (const auto* e : branch) {
    // The source row is found by its old seq and stored under a new one counted from 0, so the
    // fork has no gaps: old 0, 1, 4, 5 become 0, 1, 2, 3. Ids and parent ids stay as they were.
    auto copied = store.db.execute(
        "INSERT INTO entries (thread_id, seq, id, parent_id, at, kind, json) "
        "SELECT ?1, ?2, id, parent_id, at, kind, json FROM entries WHERE thread_id = ?3 AND seq = ?4",
        new_id, seq++, source, static_cast<std::int64_t>(e->seq));
    if (!copied) return std::unexpected(std::move(copied.error()));
    // The search text is written for each copy under the new thread's id; copying the entry row
    // alone does not do it here.
    if (auto ok = index_entry_text(store, new_id, e->body); !ok) return std::unexpected(ok.error());
  }
  return tx->commit();
}

}  // namespace

Result<ByThread<protocol::Ask>> asks_by_thread(Store& store) {
  auto q = store.db.query("SELECT thread_id, json FROM asks ORDER BY created_at, rowid");
  if (!q) return std::unexpected(std::move(q.error()));
  ByThread<protocol::Ask> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    Columns c(*q);
    std::string thread = c.text();
    std::string json = c.text();
    // Checked before the JSON is looked at: a column of the wrong type fails the whole read, while
    // JSON that does not parse only drops that one ask.
    if (auto ok = c.finish(0); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ask = json::read_text<protocol::Ask>(std::move(json))) out[thread].push_back(std::move(*ask));
  }
}

Result<ByThread<std::string>> pins_by_thread(Store& store) {
  auto pins = collect_rows(store.db.query("SELECT thread_id, entry_id FROM message_pins ORDER BY rowid"),
                           [](const sqlite::Query& q) {
                             Columns c(q);
                             std::pair<std::string, std::string> pin;
                             pin.first = c.text();
                             pin.second = c.text();
                             return c.finish(std::move(pin));
                           });
  if (!pins) return std::unexpected(std::move(pins.error()));
  ByThread<std::string> out;
  // Rows arrive in pin order across all threads, and appending them one by one keeps that order
  // within each thread.
  for (auto& [thread, entry] : *pins) out[thread].push_back(std::move(entry));
  return out;
}

Result<protocol::ThreadSummary> insert_thread(Store& store, const std::string& id,
                                              const std::string& project_id, const std::string& cwd,
                                              const std::optional<std::string>& parent_id,
                                              const std::optional<std::string>& name, std::int64_t now) {
  auto ok = store.db.execute(
      "INSERT INTO threads (id, project_id, cwd, parent_id, name, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
      id, project_id, cwd, parent_id, name, now);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // Fields not set below keep their C++ defaults, which have to match the column defaults of the
  // row just inserted, or this summary would differ from the listed one.
  protocol::ThreadSummary s;
  s.id = id;
  s.project_id = project_id;
  s.cwd = cwd;
  s.name = name;
  s.parent_id = parent_id;
  s.created_at = now;
  s.updated_at = now;
  return s;
}

Result<std::vector<ListedThread>> load_thread_rows(Store& store,
                                                   const std::optional<std::vector<std::int64_t>>& rows) {
  auto place = [](const sqlite::Query& q, ListedThread& t) -> Result<void> {
    auto row = read_listed(q, t.summary);
    if (!row) return std::unexpected(std::move(row.error()));
    t.row = *row;
    return {};
  };
  // No value means every thread; an empty vector means none, since it becomes "[]" below and
  // matches no row.
  if (!rows) return read_list<ListedThread>(store.db.query(all_listed()), place);
  static const std::string some =
      fmt::format("{}WHERE t.rowid IN (SELECT value FROM json_each(?1)) {}", kThreadList, kListOrder);
  // The rowids travel as one JSON text, so 3 and 7 become "[3,7]" and a single statement serves a
  // request of whatever length. A rowid given twice lists once, and an unknown one adds nothing.
  return read_list<ListedThread>(store.db.query(some, fmt::format("[{}]", fmt::join(*rows, ","))), place);
}

Result<std::vector<protocol::ThreadSummary>> load_threads(Store& store) {
  auto asks = asks_by_thread(store);
  if (!asks) return std::unexpected(std::move(asks.error()));
  auto pins = pins_by_thread(store);
  if (!pins) return std::unexpected(std::move(pins.error()));
  auto place = [&](const sqlite::Query& q, protocol::ThreadSummary& t) -> Result<void> {
    if (auto row = read_listed(q, t); !row) return std::unexpected(std::move(row.error()));
    // The list is moved out of the map, so it can be taken once per thread. The test for an empty
    // map spares a lookup on each row.
    if (!asks->empty()) t.asks = take_thread_list(*asks, t.id);
    if (!pins->empty()) t.pinned_entries = take_thread_list(*pins, t.id);
    return {};
  };
  return read_list<protocol::ThreadSummary>(store.db.query(all_listed()), place);
}

Result<protocol::ThreadSummary> fork_thread_rows(Store& store, const std::string& source,
                                                 const std::string& entry_id, const std::string& new_id,
                                                 std::int64_t now) {
  // The copy is committed once this returns, so an error further down means the read back failed,
  // not that the fork was undone.
  if (auto ok = copy_branch(store, source, entry_id, new_id, now); !ok) return std::unexpected(ok.error());
  // A new thread has no asks or pins: its row alone is read.
  auto row = first_row(store.db.query("SELECT rowid FROM threads WHERE id = ?1", new_id),
                       [](const sqlite::Query& q) { return q.integer(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail("fork vanished");
  auto fork = load_thread_rows(store, std::vector<std::int64_t>{**row});
  if (!fork) return std::unexpected(std::move(fork.error()));
  if (fork->empty()) return fail("fork vanished");
  return std::move(fork->front().summary);
}

Result<void> delete_thread_rows(Store& store, const std::string& id) {
  auto tx = Transaction::begin(store.db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The rows that hang on the thread go first and its own row last, all bound to the same id.
  for (std::string_view sql :
       {"DELETE FROM entries WHERE thread_id = ?1", "DELETE FROM entries_fts WHERE thread_id = ?1",
        "DELETE FROM asks WHERE thread_id = ?1", "DELETE FROM message_pins WHERE thread_id = ?1",
        "DELETE FROM queued_messages WHERE thread_id = ?1", "DELETE FROM running_threads WHERE thread_id = ?1"}) {
    if (auto ok = store.db.execute(sql, id); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto deleted = store.db.execute("DELETE FROM threads WHERE id = ?1", id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Rows left under an unknown id are removed all the same.
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  // Tested only after the commit: returning earlier would bring back the leftover rows just
  // removed.
  if (*deleted != 1) return fail("no such thread");
  return {};
}

Result<std::vector<std::string>> thread_subtree(Store& store, const std::string& id) {
  // The id is seeded without a lookup, so an unknown one comes back alone. UNION drops ids already
  // found, which ends the walk even if parent links form a loop.
  return collect_rows(store.db.query("WITH RECURSIVE f(id) AS (SELECT ?1 UNION SELECT t.id FROM threads t "
                                     "JOIN f ON t.parent_id = f.id) SELECT id FROM f",
                                     id),
                      [](const sqlite::Query& q) { return q.text(0); });
}

}  // namespace velmoran::service::storage
