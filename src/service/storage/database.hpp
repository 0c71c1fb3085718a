#pragma once

// service.db: the host's one database, its schema, and the host's service id.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace velmoran::service::storage {

// What changed since it was last taken, of the rows a thread list is built
// from: which thread rows (by rowid) and whether any ask, pin or project.
struct ListChanges {
  std::unordered_set<std::int64_t> threads;
  bool asks = false;
  bool pins = false;
  bool projects = false;
};

// The open connection to service.db. A serving process has one, kept behind
// the Store lock, for its writes; every storage operation takes it first.
// Opened by open_store, it notes every row it changes in `changes`.
struct Store {
  sqlite::Database db;
  std::unique_ptr<ListChanges> changes = std::make_unique<ListChanges>();
};

// The changes noted so far, leaving none. Taken under the Store lock, so
// every change it holds is committed or rolled back.
ListChanges take_list_changes(Store& store);

// Opens (creating when missing) the database at `path`, refusing files of
// old versions before anything is written, and damaged ones as far as
// opening reads them, in WAL mode with every table.
Result<Store> open_store(const std::filesystem::path& path);

// The refusal of a file written by a version that kept a `thinking_level`
// column, which an older release converts.
Error from_old_version(const std::filesystem::path& path);

// Makes every failure of `db`, a connection to the file at `path`, that
// finds the file damaged say so and what to do, whichever statement met it.
void advise_on_damage(sqlite::Database& db, const std::filesystem::path& path);

// The host's stable id: made on the first start of a file, read afterwards.
Result<std::string> service_id(Store& store);

}  // namespace velmoran::service::storage
