/*
 * Keeps a thread's open questions as JSON rows and its pinned entries as pairs of ids. Taking an
 * ask reads and deletes it in one call, and the creation time it returns can be passed to put_ask
 * as `now` to restore the row unchanged.
 */
#include "service/storage/asks.hpp"

#include "base/json_record.hpp"
#include "service/storage/rows.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::storage {

Result<void> put_ask(Store& store, const std::string& thread_id, const protocol::Ask& ask, std::int64_t now) {
  return done(store.db.execute(
      "INSERT OR REPLACE INTO asks (thread_id, id, json, created_at) VALUES (?1, ?2, ?3, ?4)", thread_id,
      ask.id, json::write(ask), now));
}

Result<std::optional<StoredAsk>> take_ask(Store& store, const std::string& thread_id, const std::string& ask_id) {
  struct Row {
    std::string json;
    std::int64_t created_at;
  };
  auto row =
      first_row(store.db.query("SELECT json, created_at FROM asks WHERE thread_id = ?1 AND id = ?2", thread_id, ask_id),
                [](const sqlite::Query& q) -> Result<Row> {
                  // The braces fix the order of evaluation, so the columns are read as the SELECT
                  // names them.
                  Columns c(q);
                  Row r{c.text(), c.integer()};
                  return c.finish(std::move(r));
                });
  if (!row) return std::unexpected(std::move(row.error()));
  // Deleted before the JSON is parsed, so an ask that no longer reads cannot turn up again. The
  // statement also runs when no row was found, and then removes nothing.
  if (auto ok = store.db.execute("DELETE FROM asks WHERE thread_id = ?1 AND id = ?2", thread_id, ask_id);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!*row) return std::nullopt;
  auto ask = json::read_text<protocol::Ask>(std::move((*row)->json));
  if (!ask) return std::unexpected(std::move(ask.error()));
  return StoredAsk{std::move(*ask), (*row)->created_at};
}

Result<void> set_message_pin(Store& store, const std::string& thread_id, const std::string& entry_id,
                             bool pinned) {
  // Looked up only to learn whether the thread exists; unpinning is refused for an unknown thread
  // as well.
  auto cwd = thread_cwd(store, thread_id);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  if (!*cwd) return fail("no such thread");
  // Pinning twice or unpinning what is not pinned succeeds without a change.
  return done(
      pinned ? store.db.execute("INSERT OR IGNORE INTO message_pins (thread_id, entry_id) VALUES (?1, ?2)",
                                thread_id, entry_id)
             : store.db.execute("DELETE FROM message_pins WHERE thread_id = ?1 AND entry_id = ?2", thread_id,
                                entry_id));
}

}  // namespace velmoran::service::storage
