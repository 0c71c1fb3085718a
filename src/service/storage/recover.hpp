#pragma once

// Saving what a damaged service.db still holds into a new one, and keeping
// the damaged file aside under a name of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmoran::service::storage {

// What one table of a damaged store gave.
struct SavedTable {
  std::string name;
  std::uint64_t rows = 0;
  bool whole = true;  // every row could be read
};

// A thread saved with fewer entries than it had.
struct PartThread {
  std::string id;
  std::optional<std::string> name;
  std::uint64_t had = 0;
  std::uint64_t kept = 0;
};

struct Recovery {
  std::vector<SavedTable> tables;
  std::vector<PartThread> part_threads;
  std::uint64_t threads = 0;
  // Whether anything of the file failed to read, its indexes included.
  bool damaged = false;
};

// Copies every row of the store at `from` that can still be read into a new
// store at `to`, table by table, reading on past each damaged part; the
// search index is made again from the saved entries, and the new file is
// checked whole and left in one file, with no -wal beside it. `from` is
// only read. `told` hears each table as its copy goes on, a chunk of rows
// at a time, and once more when it is done.
using TableTold = std::function<void(const SavedTable& table, bool done)>;
Result<Recovery> recover_store(const std::filesystem::path& from, const std::filesystem::path& to,
                               const TableTold& told);

// Moves the store saved at `saved` into the place of the damaged one at
// `path`, which goes aside with its -wal and -shm, beside it, under its
// name, ".damaged-" and the UTC time of `now_ms` (and a count when that is
// taken); where the damaged one went.
Result<std::filesystem::path> put_saved_in_place(const std::filesystem::path& saved,
                                                 const std::filesystem::path& path, std::int64_t now_ms);

// The damaged stores kept aside beside `path`, in name order.
std::vector<std::filesystem::path> kept_damaged(const std::filesystem::path& path);

}  // namespace velmoran::service::storage
