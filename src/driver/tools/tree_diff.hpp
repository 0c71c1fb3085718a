#pragma once

// The recent reads of each window and the row diff between two of them:
// what a `since` read compares against, the rows of a tree outline, the
// edit script from the old rows to the new and its text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv::tools {

// The identity of a read: its window and its view (query, node cap, depth).
struct ViewKey {
  std::optional<std::uint64_t> max_depth;
  std::optional<std::string> query;
  std::uint64_t max_elements = 0;
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  [[nodiscard]] bool same_view(const ViewKey& other) const {
    return max_depth == other.max_depth && query == other.query && max_elements == other.max_elements;
  }
};

struct TreeRow {
  std::optional<std::uint64_t> index;
  std::string row_text;  // after the index
  std::string key;       // "<indent>|<role>|<name>": pairs a removed row with an added one
  std::string display;   // after "- ", index kept
  std::size_t indent = 0;
  [[nodiscard]] bool same_row(const TreeRow& other) const {
    return indent == other.indent && row_text == other.row_text;
  }
};

std::vector<TreeRow> parse_tree_rows(std::string_view text);
std::optional<std::uint64_t> max_row_index(const std::vector<TreeRow>& rows);

struct ReindexRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::int64_t shift = 0;
};

struct TreeDiff {
  std::vector<TreeRow> added;
  std::vector<TreeRow> changed;  // the new version of each paired row
  std::vector<TreeRow> removed;
  std::vector<ReindexRange> reindexed;
};

// The LCS table of the rows between the common prefix and suffix is
// bounded; a larger middle is none ("too large").
inline constexpr std::uint64_t kMaxDiffCells = 6'000'000;
std::optional<TreeDiff> diff_tree_rows(const std::vector<TreeRow>& old_rows, const std::vector<TreeRow>& new_rows);

std::string diff_text(const TreeDiff& diff, std::string_view since_id, std::string_view new_id);

struct DiffOutcome {
  std::string status;  // "diff", "no_change", or why there is none
  std::string since_id;
  std::string text;
  TreeDiff diff;
  [[nodiscard]] bool made() const { return status == "diff" || status == "no_change"; }
};

// The process's recent reads: at most 8 per window and 32 in all, each
// usable for 900 s.
class ReadHistory {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Now = std::function<Instant()>;
  explicit ReadHistory(Now now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}
  static ReadHistory& process();

  DiffOutcome compare_with_earlier_read(std::string_view since, const ViewKey& key,
                                        const std::optional<std::string>& snapshot_id, std::string_view tree_markdown);
  void record_read(const ViewKey& key, const std::string& snapshot_id, std::string tree_markdown);
  [[nodiscard]] std::size_t size() const;

  // The read that made a snapshot, while it is usable: its tree and window.
  // With `prune`, the reads past their lifetime are dropped first.
  struct Found {
    std::string tree_markdown;
    std::uint32_t pid = 0;
    std::uint64_t window_id = 0;
  };
  std::optional<Found> find_snapshot(std::string_view snapshot_id, bool prune);

 private:
  struct Record {
    ViewKey key;
    std::string snapshot_id;
    std::string tree_markdown;
    Instant read_at;
  };
  // The newest usable read of the same window and view other than this one's
  // snapshot; empty when there is none. Called under the lock.
  std::string find_latest_read(const ViewKey& key, const std::optional<std::string>& snapshot_id, Instant now) const;

  Now now_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;  // oldest first
};

}  // namespace quv::tools
