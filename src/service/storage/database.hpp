#pragma once

// service.db: the host's one database, its schema, and the host's service id.

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace velmoran::service::storage {

// The open connection to service.db. A serving process has one, kept behind
// the Store lock; every storage operation takes it first.
struct Store {
  sqlite::Database db;
};

// Opens (creating when missing) the database at `path`, refusing files of
// old versions before anything is written, in WAL mode with every table.
Result<Store> open_store(const std::filesystem::path& path);

// The host's stable id: made on the first start of a file, read afterwards.
Result<std::string> service_id(Store& store);

}  // namespace velmoran::service::storage
