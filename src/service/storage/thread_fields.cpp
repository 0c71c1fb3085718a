/*
 * Each call runs one SQL statement against `threads`, finding the row by the id bound as ?1.
 * Setters pass the count of changed rows to `expect_one_thread`, which turns a missing id into an
 * error, to `done`, which ignores the count, or compare it with zero to report whether anything
 * moved. Readers go through `first_row` and then decide what a missing row means: none, a default
 * value or an error. No call opens a transaction, so a caller that needs several of them to hold
 * together has to bring its own.
 */
#include "service/storage/thread_fields.hpp"

#include "base/json_record.hpp"
#include "protocol/thread_summary.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

// `first_row` wraps an already optional column, so the outer level says whether a row came and the
// inner one whether the column was NULL. Flattening them gives none for both, and callers can't
// tell the two apart.
Result<std::optional<std::string>> optional_text_of(Result<sqlite::Query> query) {
  auto row = first_row(std::move(query), [](const sqlite::Query& q) { return q.optional_text(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(std::nullopt);
}

}  // namespace

// SQLite counts a row that the WHERE clause matches even when the new value equals the old one, so
// pinning a pinned thread still counts as one change and passes the check.
Result<void> set_thread_pinned(Store& store, const std::string& id, bool pinned) {
  return expect_one_thread(store.db.execute("UPDATE threads SET pinned = ?2 WHERE id = ?1", id, pinned));
}

Result<void> set_thread_snoozed(Store& store, const std::string& id, bool snoozed) {
  // Copying updated_at inside the statement leaves no gap in which the log could move between a
  // read and the write. With updated_at at 40, snoozed_at becomes 40.
  return expect_one_thread(
      snoozed ? store.db.execute("UPDATE threads SET snoozed_at = updated_at WHERE id = ?1", id)
              : store.db.execute("UPDATE threads SET snoozed_at = NULL WHERE id = ?1", id));
}

// `now` is used only when archiving; otherwise NULL is stored, which is the state
// `unarchive_thread` tests for. Archiving an archived thread replaces the earlier time.
Result<void> set_thread_archived(Store& store, const std::string& id, bool archived, std::int64_t now) {
  return expect_one_thread(store.db.execute("UPDATE threads SET archived_at = ?2 WHERE id = ?1", id,
                                            archived ? std::optional(now) : std::nullopt));
}

Result<bool> unarchive_thread(Store& store, const std::string& id) {
  // Without the IS NOT NULL condition a thread that was not archived would also count as changed
  // and give true. An unknown id gives false, not an error.
  auto changed =
      store.db.execute("UPDATE threads SET archived_at = NULL WHERE id = ?1 AND archived_at IS NOT NULL", id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

Result<void> set_thread_workspace(Store& store, const std::string& id, const std::string& cwd,
                                  const std::optional<std::string>& workspace) {
  // Both columns change in one statement, so no reader sees the new folder with the old workspace.
  // An absent workspace clears the stored one.
  return expect_one_thread(
      store.db.execute("UPDATE threads SET cwd = ?2, workspace = ?3 WHERE id = ?1", id, cwd, workspace));
}

// The renamed flag is set together with the name; it is what makes `set_auto_thread_name` skip the
// row from then on.
Result<void> rename_thread(Store& store, const std::string& id, const std::string& name) {
  return expect_one_thread(
      store.db.execute("UPDATE threads SET name = ?2, renamed = 1 WHERE id = ?1", id, name));
}

Result<void> set_auto_thread_name(Store& store, const std::string& id, const std::string& name) {
  return done(store.db.execute("UPDATE threads SET name = ?2 WHERE id = ?1 AND renamed = 0", id, name));
}

// This looks only at the name being NULL, not at the renamed flag. A prompt of blank lines leaves
// the name NULL, so a later prompt can still supply one.
Result<void> set_default_thread_name(Store& store, const std::string& id, std::string_view prompt) {
  return done(store.db.execute("UPDATE threads SET name = ?2 WHERE id = ?1 AND name IS NULL", id,
                               protocol::default_thread_name(prompt)));
}

Result<void> set_thread_model(Store& store, const std::string& id, const std::optional<std::string>& model,
                              const std::optional<std::string>& effort) {
  return done(
      store.db.execute("UPDATE threads SET model = ?2, effort = ?3 WHERE id = ?1", id, model, effort));
}

Result<void> mark_prompted(Store& store, const std::string& id, std::int64_t now,
                           const std::optional<std::string>& model,
                           const std::optional<std::string>& effort) {
  // COALESCE falls back to the stored column when the bound value is NULL: with m1 and high
  // stored, a call with m2 and no effort leaves m2 and high. So this call can't clear either
  // column; `set_thread_model` can.
  return done(
      store.db.execute("UPDATE threads SET prompted_at = ?2, model = COALESCE(?3, model), "
                       "effort = COALESCE(?4, effort) WHERE id = ?1",
                       id, now, model, effort));
}

// The list is stored as one JSON text, which `thread_tools` parses back.
Result<void> set_thread_tools(Store& store, const std::string& id, const std::vector<std::string>& tools) {
  return done(store.db.execute("UPDATE threads SET tools = ?2 WHERE id = ?1", id, json::write(tools)));
}

Result<void> set_thread_report_notify(Store& store, const std::string& id, bool report_done,
                                      bool notify_when_idle) {
  return done(store.db.execute("UPDATE threads SET report = ?2, notify = ?3 WHERE id = ?1", id,
                               report_done ? "done" : "reply", notify_when_idle ? "when_idle" : "asap"));
}

Result<void> set_thread_last_run(Store& store, const std::string& id, std::int64_t duration_ms) {
  return done(store.db.execute("UPDATE threads SET last_run_ms = ?2 WHERE id = ?1", id, duration_ms));
}

Result<bool> mark_thread_seen(Store& store, const std::string& id, std::int64_t at) {
  // The comparison sits in the UPDATE itself, so a late call with an older time can't undo a newer
  // mark. NULL < ?2 is not true in SQL, hence the separate test that lets the first mark through.
  auto changed = store.db.execute(
      "UPDATE threads SET seen_at = ?2 WHERE id = ?1 AND (seen_at IS NULL OR seen_at < ?2)", id, at);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

// The column is read as plain text, not optional text, so none can only come from a missing row.
Result<std::optional<std::string>> thread_cwd(Store& store, const std::string& id) {
  return first_row(store.db.query("SELECT cwd FROM threads WHERE id = ?1", id),
                   [](const sqlite::Query& q) { return q.text(0); });
}

Result<std::optional<std::string>> thread_workspace(Store& store, const std::string& id) {
  return optional_text_of(store.db.query("SELECT workspace FROM threads WHERE id = ?1", id));
}

// None stands for a thread without a parent as well as for an unknown id; `thread_cwd` tells them
// apart.
Result<std::optional<std::string>> thread_parent(Store& store, const std::string& id) {
  return optional_text_of(store.db.query("SELECT parent_id FROM threads WHERE id = ?1", id));
}

Result<bool> thread_locked(Store& store, const std::string& id) {
  auto locked = first_row(store.db.query("SELECT locked FROM threads WHERE id = ?1", id),
                          [](const sqlite::Query& q) { return q.integer(0); });
  if (!locked) return std::unexpected(std::move(locked.error()));
  return locked->value_or(0) != 0;
}

Result<ModelEffort> thread_model_effort(Store& store, const std::string& id) {
  auto row = first_row(store.db.query("SELECT model, effort FROM threads WHERE id = ?1", id),
                       [](const sqlite::Query& q) {
                         Columns c(q);
                         ModelEffort out;
                         // `Columns` moves on by one with each call, so these reads must keep the
                         // order of the SELECT list.
                         out.model = c.optional_text();
                         out.effort = c.optional_text();
                         return c.finish(std::move(out));
                       });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(ModelEffort{});
}

Result<std::vector<std::string>> thread_tools(Store& store, const std::string& id) {
  auto text = optional_text_of(store.db.query("SELECT tools FROM threads WHERE id = ?1", id));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::vector<std::string>{};
  auto tools = json::read_text<std::vector<std::string>>(std::move(**text));
  // Text that does not parse gives an empty list, while a failed query is returned as an error
  // above.
  return tools ? std::move(*tools) : std::vector<std::string>{};
}

Result<ReportNotify> thread_report_notify(Store& store, const std::string& id) {
  auto row = first_row(store.db.query("SELECT report, notify FROM threads WHERE id = ?1", id),
                       [](const sqlite::Query& q) {
                         Columns c(q);
                         ReportNotify out;
                         // NULL reads as none, which equals neither word, so the default stays.
                         // Both reads must run whatever the first one gives, since each advances
                         // the column.
                         if (c.optional_text() == "done") out.report = protocol::ReportKind::done;
                         if (c.optional_text() == "when_idle") out.notify = protocol::ReportWhen::when_idle;
                         return c.finish(out);
                       });
  if (!row) return std::unexpected(std::move(row.error()));
  // Returning the defaults here would make an unknown id look like a thread with nothing set.
  if (!*row) return fail("Query returned no rows");
  return **row;
}

Result<std::optional<std::string>> thread_project_path(Store& store, const std::string& id) {
  // Nothing here filters on removal, so a removed project still matches through its row. The inner
  // join gives none when the thread's project has no row at all.
  return first_row(store.db.query("SELECT p.path FROM threads t JOIN projects p ON p.id = t.project_id "
                                  "WHERE t.id = ?1",
                                  id),
                   [](const sqlite::Query& q) { return q.text(0); });
}

}  // namespace velmoran::service::storage
