/*
 * Reads and writes the projects table, where a removed project keeps its row with deleted_at set.
 * The lookups filter on that column, so removed projects stay in the table but are neither listed
 * nor found again by path.
 */
#include "service/storage/projects.hpp"

#include <algorithm>
#include <utility>

#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

Result<Project> project_from_row(const sqlite::Query& q) {
  // The reads follow the column order id, path, origin, created_at, which both SELECTs that use
  // this function share.
  Columns c(q);
  Project p;
  p.id = c.text();
  p.path = c.text();
  p.origin = c.optional_text();
  p.created_at = c.integer();
  return c.finish(std::move(p));
}

}  // namespace

Result<std::vector<Project>> list_projects(Store& store) {
  return collect_rows(store.db.query("SELECT id, path, origin, created_at FROM projects "
                                     "WHERE deleted_at IS NULL ORDER BY path"),
                      project_from_row);
}

Result<std::optional<std::string>> project_path(Store& store, const std::string& id) {
  return first_row(store.db.query("SELECT path FROM projects WHERE id = ?1 AND deleted_at IS NULL", id),
                   [](const sqlite::Query& q) { return q.text(0); });
}

Result<Project> add_project(Store& store, const std::string& id, const std::string& path,
                            const std::optional<std::string>& origin, std::int64_t now,
                            const std::vector<std::string>& same_folder) {
  // Sorted by age, so the first match in the loop is the oldest. The rowid decides between
  // projects created at the same time.
  auto by_age = collect_rows(store.db.query("SELECT id, path, origin, created_at FROM projects "
                                            "WHERE deleted_at IS NULL ORDER BY created_at, rowid"),
                             project_from_row);
  if (!by_age) return std::unexpected(std::move(by_age.error()));
  for (auto& p : *by_age) {
    // The existing project is returned as stored: the `id`, `origin` and `now` passed in are
    // dropped. A removed project is not among these rows, so its path goes on to the insert.
    if (p.path == path || std::ranges::find(same_folder, p.path) != same_folder.end()) return std::move(p);
  }
  auto inserted = store.db.execute(
      "INSERT INTO projects (id, path, origin, created_at) VALUES (?1, ?2, ?3, ?4)", id, path, origin, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return Project{id, path, origin, now};
}

Result<void> remove_project(Store& store, const std::string& id, std::int64_t now) {
  // The row stays, so what refers to its id still resolves. Removing a project twice moves
  // deleted_at to the later time.
  return done(store.db.execute("UPDATE projects SET deleted_at = ?2 WHERE id = ?1", id, now));
}

}  // namespace velmoran::service::storage
