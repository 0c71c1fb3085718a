/*
 * Stores what an interrupted thread leaves behind in two tables, one for run marks and one for
 * waiting messages, and joins them again into one record per thread. Writes that take more than
 * one statement run in a transaction, so a thread never keeps half of an old queue or a mark
 * without its messages.
 */
#include "service/storage/interruptions.hpp"

#include <map>

#include "base/json_record.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {

Result<void> keep_queued(Store& store, const std::string& thread_id, const std::vector<QueuedRow>& rows) {
  auto tx = Transaction::begin(store.db);
  // The delete and the inserts belong together: a failure among the inserts brings the old queue
  // back.
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto ok = done(store.db.execute("DELETE FROM queued_messages WHERE thread_id = ?1", thread_id)); !ok) return ok;
  std::int64_t position = 0;
  // With no rows the loop does nothing, and the call simply empties the queue.
  for (const auto& row : rows) {
    auto inserted = store.db.execute(
        "INSERT INTO queued_messages (thread_id, position, id, json) VALUES (?1, ?2, ?3, ?4)", thread_id,
        position++, row.id, json::write(row.body));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return tx->commit();
}

Result<void> mark_running(Store& store, const std::string& thread_id, std::int64_t since) {
  // REPLACE lets a new mark take the place of an old one that has the same key, with the new start
  // time.
  return done(store.db.execute("INSERT OR REPLACE INTO running_threads (thread_id, started_at) VALUES (?1, ?2)",
                               thread_id, since));
}

Result<void> clear_running(Store& store, const std::string& thread_id) {
  return done(store.db.execute("DELETE FROM running_threads WHERE thread_id = ?1", thread_id));
}

Result<std::vector<Interrupted>> interrupted_threads(Store& store) {
  // Keyed by thread id, so both passes fill the same record, and the map's order becomes the order
  // of the result.
  std::map<std::string, Interrupted> found;
  auto running = collect_rows(store.db.query("SELECT thread_id FROM running_threads"),
                              [](const sqlite::Query& q) { return q.text(0); });
  if (!running) return std::unexpected(std::move(running.error()));
  for (auto& id : *running) {
    auto& entry = found[id];
    entry.thread_id = id;
    entry.running = true;
  }
  // Carries the thread id beside the message until the second pass files it.
  struct Row {
    std::string thread_id;
    QueuedRow queued;
  };
  auto queued = collect_rows(
      store.db.query("SELECT thread_id, id, json FROM queued_messages ORDER BY thread_id, position"),
      [](const sqlite::Query& q) -> Result<Row> {
        Columns c(q);
        Row row;
        row.thread_id = c.text();
        row.queued.id = c.text();
        std::string json = c.text();
        auto read = c.finish(std::move(row));
        // A body that cannot be read still keeps its id and its place in the queue, as Unknown.
        if (read) read->queued.body = protocol::parse_body_json(std::move(json));
        return read;
      });
  if (!queued) return std::unexpected(std::move(queued.error()));
  for (auto& row : *queued) {
    // Makes a new record, with `running` false, for a thread that has messages but no run mark.
    auto& entry = found[row.thread_id];
    entry.thread_id = row.thread_id;
    entry.queued.push_back(std::move(row.queued));
  }
  std::vector<Interrupted> out;
  for (auto& [id, entry] : found) out.push_back(std::move(entry));
  return out;
}

Result<void> forget_interruption(Store& store, const std::string& thread_id) {
  auto tx = Transaction::begin(store.db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // clear_running opens no transaction of its own, so its delete falls under this one.
  if (auto ok = clear_running(store, thread_id); !ok) return ok;
  if (auto ok = done(store.db.execute("DELETE FROM queued_messages WHERE thread_id = ?1", thread_id)); !ok) return ok;
  return tx->commit();
}

Result<bool> has_entry(Store& store, const std::string& thread_id, const std::string& entry_id) {
  auto found = first_row(store.db.query("SELECT 1 FROM entries WHERE thread_id = ?1 AND id = ?2", thread_id, entry_id),
                         [](const sqlite::Query& q) { return q.integer(0); });
  if (!found) return std::unexpected(std::move(found.error()));
  // The query gives a row only on a match, so the presence of a row is the answer and its value is
  // not looked at.
  return found->has_value();
}

}  // namespace velmoran::service::storage
