/*
 * Copies what can still be read of a damaged service.db into a new file and puts that file in its
 * place, reporting progress on `err`. The copy is made under a temporary name in the same folder
 * and is swapped in only if the old file is damaged and at least one thread was read. The other
 * ways out after the copy has begun remove the temporary file.
 */
#include "service/startup/recover_command.hpp"

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "service/commands/dirs.hpp"
#include "service/storage/recover.hpp"

namespace velmoran::service::startup {
namespace {

constexpr std::uint64_t kRowsBetweenNotes = 100000;

}  // namespace

Result<void> recover_command(const std::filesystem::path& data_dir, std::FILE* err) {
  // No service may write the file while it is read and replaced.
  auto claimed = commands::claim_data_dir(data_dir);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  const auto path = data_dir / "service.db";
  std::error_code ec;
  // With an error_code, exists does not throw: a path that cannot be looked up counts as missing.
  if (!std::filesystem::exists(path, ec)) return fail(fmt::format("there is no {} to save", path.string()));

  const auto saved_at = data_dir / fmt::format("service.db.{}.part", ids::random_hex_id(16));
  // SQLite may leave these side files next to the database, so they go with it. Removing one that
  // is absent is no error.
  const auto drop_saved = [&saved_at] {
    std::error_code ignored;
    for (const char* end : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(saved_at.string() + end, ignored);
  };
  fmt::print(err, "Reading {}\n", path.string());
  std::fflush(err);
  // Every so many rows of a large table, and each table once it is done.
  std::uint64_t shown = 0;
  // `shown` is the row count last printed for the current table. With calls at 60000, 120000 and
  // 200000 rows, the second prints and sets it to 120000, and the third stays quiet because it is
  // below 220000.
  auto saved = storage::recover_store(path, saved_at, [err, &shown](const storage::SavedTable& table, bool done) {
    if (!done) {
      if (table.rows < shown + kRowsBetweenNotes) return;
      shown = table.rows;
      fmt::print(err, "  {}: {} rows so far\n", table.name, table.rows);
    } else {
      // Without this reset the next table would stay quiet until it passed the count of this one.
      shown = 0;
      fmt::print(err, "  {}: {} {}{}\n", table.name, table.rows, table.rows == 1 ? "row" : "rows",
                 table.whole ? "" : ", some of them could not be read");
    }
    std::fflush(err);
  });
  if (!saved) {
    drop_saved();
    return std::unexpected(std::move(saved.error()));
  }
  // This comes before the thread count, so that an intact database without threads is not reported
  // as unreadable.
  if (!saved->damaged) {
    drop_saved();
    fmt::print(err, "{} reads whole: there is nothing to save, and it is left as it is.\n", path.string());
    return {};
  }
  if (saved->threads == 0) {
    drop_saved();
    return fail(fmt::format("no thread of {} can be read, so it is left as it is: put back a copy you kept",
                            path.string()));
  }
  auto kept = storage::put_saved_in_place(saved_at, path, time::wall_ms());
  if (!kept) {
    drop_saved();
    return std::unexpected(std::move(kept.error()));
  }
  // `threads` includes the partly read ones: 12 saved with 3 in `part_threads` prints 9 whole.
  fmt::print(err, "Saved {} threads in {}, {} of them whole.\n", saved->threads, path.string(),
             saved->threads - saved->part_threads.size());
  for (const auto& thread : saved->part_threads) {
    bool cut = false;
    const std::string title = thread.name.value_or("untitled");
    const auto name = text::first_chars(title, 60, &cut);
    fmt::print(err, "  {}{} ({}): {} of its {} entries\n", name, cut ? "…" : "", thread.id, thread.kept, thread.had);
  }
  fmt::print(err, "The damaged file is kept as {}. Start the service again.\n", kept->string());
  return {};
}

}  // namespace velmoran::service::startup
