/*
 * Destroys a product's history for good: the keys first, then the files they protect. The purge
 * checks the root, takes the writer lock, destroys the listed keys, lists them again to prove none
 * is left, and only then removes chunks and state files. Any failure returns at once, so no file
 * goes while a key may remain. The command wrapper adds the installed-program check and turns the
 * result into a message and an exit status.
 */
#include "driver/history/purge.hpp"

#include <cerrno>
#include <ostream>
#include <system_error>

#include "driver/history/root.hpp"

namespace quv::history {

namespace stdfs = std::filesystem;

namespace {

// The state as the purge's message names it: "KeyDestroyFailed".
std::string state_name(HealthCategory c) {
  std::string name;
  // Set at the start and after an underscore, so "key_destroy_failed" becomes "KeyDestroyFailed".
  // The shift 'k' - 'a' + 'A' holds for lowercase ASCII letters only.
  bool upper = true;
  for (char ch : health_category_value(c)) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    name.push_back(upper ? static_cast<char>(ch - 'a' + 'A') : ch);
    upper = false;
  }
  return name;
}

// Removes a file that is there; a missing one is no failure.
HistoryResult<bool> remove_present(const stdfs::path& p) {
  std::error_code ec;
  const bool removed = stdfs::remove(p, ec);
  if (ec) return HistoryFailure(HealthCategory::storage_unavailable);
  return removed;
}

}  // namespace

HistoryResult<PurgeResult> purge_offline_history(const stdfs::path& root, std::string_view product,
                                                 HistoryKeyStore& keys) {
  // Stray entries of "chunks" are left alone, not a reason to keep the key.
  if (auto marked = history_root_marker(root, ChunkEntries::any); !marked) return HistoryFailure(marked.error());
  // Held to the end: the daemon's writer takes the same lock while it runs.
  auto lock = acquire_writer_lock(root, ChunkEntries::any);
  if (!lock) return HistoryFailure(lock.error());
  auto listed = keys.list_history_key_ids(product);
  if (!listed) return HistoryFailure(listed.error());
  for (const auto& id : *listed) {
    if (auto destroyed = keys.destroy_history_key(product, id); !destroyed) return HistoryFailure(destroyed.error());
  }
  // A destroy call that reported success is not taken as proof: a key that still shows up here
  // stops the purge before any file is touched.
  auto again = keys.list_history_key_ids(product);
  if (!again) return HistoryFailure(again.error());
  if (!again->empty()) return HistoryFailure(HealthCategory::key_destroy_failed);

  PurgeResult result{listed->size(), 0};
  std::error_code ec;
  const stdfs::path chunks = root / "chunks";
  if (stdfs::exists(stdfs::symlink_status(chunks, ec))) {
    stdfs::directory_iterator it(chunks, ec);
    if (ec) return HistoryFailure(HealthCategory::storage_unavailable);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return HistoryFailure(HealthCategory::storage_unavailable);
      // is_regular_file follows links, so the separate is_symlink test is what spares a link to a
      // regular file. "old.cborseq.bak" has the extension ".bak" and stays.
      const auto& entry = *it;
      // Only sealed chunks: links and folders are left as they are.
      if (entry.path().extension() != ".cborseq" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      auto removed = remove_present(entry.path());
      if (!removed) return HistoryFailure(removed.error());
      result.files_removed += *removed;
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so its
    // error has to be caught here.
    if (ec) return HistoryFailure(HealthCategory::storage_unavailable);
  }
  // The marker and writer.lock are not in this list: the root stays recognisable, and the lock
  // held above keeps its file.
  for (const char* name : {"state.json", "state.json.tmp", "admission.json", "admission.json.tmp"}) {
    auto removed = remove_present(root / name);
    if (!removed) return HistoryFailure(removed.error());
    result.files_removed += *removed;
  }
  return result;
}

int run_offline_history_purge(std::ostream& out, std::ostream& err) {
  const std::string_view product = history_product();
  auto root = history_root_dir(product);
  // Both checks come before the secret store is opened, so a refused program reaches no key.
  if (!verify_installed_executable(product) || !root) {
    err << "history_purge_incomplete: purge requires the exact verified installed Quv Driver helper\n";
    return 1;
  }
  HistoryKeyStore keys(secret_service_backend());
  auto purged = purge_offline_history(*root, product, keys);
  if (!purged) {
    err << "history_purge_incomplete: " << state_name(purged.error()) << "\n";
    return 1;
  }
  out << "history purge complete: destroyed " << purged->keys_destroyed << " key(s), removed "
      << purged->files_removed << " file(s)\n";
  return 0;
}

}  // namespace quv::history
