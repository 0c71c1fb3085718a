#pragma once

// desktop.db: the desktop's copy of every host's projects, thread rows,
// transcripts, models and images, so that hosts show at start and while they
// are away, and a small key-value store of the window's state. One
// connection, shared by the UI thread and the networking thread behind one
// lock taken for one operation at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "desktop/services/outbox.hpp"
#include "protocol/entry.hpp"
#include "protocol/server_message.hpp"
#include "protocol/service_records.hpp"
#include "protocol/text_limits.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::desktop::services {

// What was typed for a thread and not sent. Images are shared with the
// composer: a save rewrites only the images it did not write last time.
struct DraftImage {
  std::uint32_t number = 0;
  std::string mime;
  std::shared_ptr<const std::string> bytes;
};
struct Draft {
  std::string text;
  std::size_t selection_start = 0, selection_end = 0;  // byte offsets
  bool reversed = false;
  std::vector<DraftImage> images;
};

// A thread row's spend column: each member may be absent (0), none null.
Result<protocol::Spend> read_spend(std::string_view text);

class DesktopCache;
// Opens desktop.db at `path` (the owner's alone, write-ahead log,
// synchronous NORMAL), creating it and bringing its tables up to date.
Result<DesktopCache> open_cache(const std::filesystem::path& path);

class DesktopCache {
 public:

  // What hosts send, written as it arrives.
  Result<void> replace_projects(const std::string& host, const std::vector<protocol::Project>& projects);
  // Touches only the rows that changed since the list last written for the
  // host in this run; the first write of a run replaces them all.
  Result<void> write_threads(const std::string& host, const std::vector<protocol::ThreadSummary>& threads);
  // A thread list message and the frame it was read from: once written, the
  // same frame again is known by its text (repeated_thread_list).
  Result<void> write_thread_list(const std::string& host, const protocol::ServerMessage::Threads& list,
                                 std::string frame);
  // The message of a frame whose text is the last thread list's written for
  // the host, byte for byte, with nothing written since: its rows are held
  // already, so it needs no reading and no writing. None for any other frame.
  std::optional<protocol::ServerMessage> repeated_thread_list(const std::string& host, std::string_view frame) const;
  // Replaces the thread's cached entries up to the last one given.
  Result<void> write_transcript(const std::string& host, const std::string& thread_id,
                                const std::vector<protocol::Entry>& entries);
  // Deletes the thread's rows with a seq above `above` (-1: every one) and at most `upto`.
  Result<void> delete_transcript_range(const std::string& host, const std::string& thread_id, std::int64_t above,
                                       std::uint64_t upto);
  Result<void> upsert_entry(const std::string& host, const std::string& thread_id, const protocol::Entry& entry);
  Result<void> write_models(const std::string& host, const std::vector<protocol::ModelInfo>& models);
  // Stores a blob under its id, which must be the SHA-256 of its bytes; an
  // id already stored keeps its first content.
  Result<void> store_blob(const std::string& id, const std::string& mime, const std::string& bytes);

  // What the window reads back.
  Result<std::vector<protocol::Project>> read_projects(const std::string& host);
  Result<std::vector<protocol::ThreadSummary>> read_threads(const std::string& host);
  // An empty list for no row, a failure or a text that is no list of models.
  std::vector<protocol::ModelInfo> read_models(const std::string& host);
  // In seq order; rows that are no entry are skipped.
  Result<std::vector<protocol::Entry>> read_transcript(const std::string& host, const std::string& thread_id);
  struct StoredBlob {
    std::string mime;
    std::string bytes;
  };
  Result<std::optional<StoredBlob>> read_blob(const std::string& id);

  // Interface state as text values; reads of a missing key or a failure give none.
  std::optional<std::string> kv_get(const std::string& key);
  Result<void> kv_set(const std::string& key, const std::string& value);
  Result<void> kv_delete(const std::string& key);
  // Whether the table holds no key at all, as on a fresh cache.
  Result<bool> kv_is_empty();

  // The project groups the user made: projects linked into a group by hand
  // (host, project id, group key) and the groups' own names (key, name).
  using Link = std::tuple<std::string, std::string, std::string>;
  Result<std::vector<Link>> read_links();
  // Without a key the project's link goes; without a name the group's.
  Result<void> write_link(const std::string& host, const std::string& project_id,
                          const std::optional<std::string>& group_key);
  Result<std::vector<std::pair<std::string, std::string>>> read_project_names();
  Result<void> write_group_name(const std::string& group_key, const std::optional<std::string>& name);

  // Drafts by (host, thread id); the new-thread form's is ("", "").
  Result<std::optional<Draft>> load_draft(const std::string& host, const std::string& thread_id);
  Result<void> save_draft_rows(const std::string& host, const std::string& thread_id, const Draft& draft);
  Result<void> clear_draft(const std::string& host, const std::string& thread_id);

  // A host's queue of changes not yet answered, stored as one JSON array;
  // no row or a failure reads as an empty queue.
  std::vector<Change> read_outbox(const std::string& host);
  Result<void> write_outbox(const std::string& host, const std::vector<Change>& changes);

  // Every row of a host in the tables keyed by host, erased table by table,
  // or moved to another name (whose own rows go first) in one transaction.
  Result<void> delete_host_rows(const std::string& host);
  Result<void> rename_host_rows(const std::string& from, const std::string& to);

  // Marks left by older desktops, handed to a host once it connects: each
  // read takes the host's marks that still apply and then deletes all of
  // the host's rows of its table.
  Result<std::vector<std::string>> take_snoozed(const std::string& host);
  Result<std::vector<std::string>> take_pinned(const std::string& host);
  Result<std::vector<std::pair<std::string, std::int64_t>>> take_seen(const std::string& host);

  [[nodiscard]] sqlite::Database& database() { return db_; }

 private:
  friend Result<DesktopCache> open_cache(const std::filesystem::path& path);
  explicit DesktopCache(sqlite::Database db) : db_(std::move(db)) {}
  template <class F>
  Result<void> in_transaction(F body);
  // A host's rows were deleted or moved: what its drafts' rows held is no longer known.
  void forget_draft_images(const std::string& host);

  sqlite::Database db_;
  // The thread list last written for each host in this run.
  std::map<std::string, std::vector<protocol::ThreadSummary>> written_threads_;
  // The frame that list came in and its reply_to, while nothing else has written the host's rows.
  struct ListFrame {
    std::string text;
    std::optional<std::uint64_t> reply_to;
  };
  std::map<std::string, ListFrame, std::less<>> list_frames_;
  // The image bytes each draft's rows hold, by number, as written or read.
  std::map<std::pair<std::string, std::string>, std::map<std::uint32_t, std::shared_ptr<const std::string>>>
      draft_images_;
};

// The cache and its lock, shared by the UI thread and the networking thread.
class SharedCache {
 public:
  explicit SharedCache(DesktopCache cache) : cache_(std::move(cache)) {}
  // Runs f(DesktopCache&) under the lock: one operation or transaction.
  template <class F>
  decltype(auto) with(F f) {
    std::lock_guard lock(mutex_);
    return f(cache_);
  }

 private:
  std::mutex mutex_;
  DesktopCache cache_;
};

// Writes what a host's message carries (projects, threads, a thread's log,
// an entry, models, a blob) under the lock; every other message writes
// nothing: a thread just made comes with the host's next list.
Result<void> write_to_cache(SharedCache& cache, const std::string& host, const protocol::ServerMessage& message);

// What a connection does with a host's frame before the window sees it:
// reads it record by record where it must (`left_out` counts the records
// that did not read), cuts over-long texts (`cut` tells which), and writes
// what it carries to the cache. A thread list sent again unchanged is
// neither read nor written: its message is the last one's copy.
struct TakenFrame {
  Result<protocol::ServerMessage> message;
  protocol::Cuts cuts;
  Result<void> cached;
  std::size_t left_out = 0;
};
TakenFrame take_host_frame(SharedCache& cache, const std::string& host, std::string frame);

}  // namespace velmoran::desktop::services
