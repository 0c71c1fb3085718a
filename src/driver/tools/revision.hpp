#pragma once

// Each window's UI-tree revision: a stamp that stays while reads of one
// view see the same tree text and moves on when such a read sees it change.
// Actions pass it back so they can refuse to act on a tree that moved.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.hpp"
#include "driver/tools/tree_diff.hpp"

namespace quv::tools {

using velmoran::digest::siphash13;

struct WindowKey {
  std::uint64_t pid = 0;
  std::uint64_t window_id = 0;
  friend auto operator<=>(const WindowKey&, const WindowKey&) = default;
};

class RevisionStore {
 public:
  static constexpr std::size_t kWindows = 64;
  static constexpr std::size_t kViews = 4;
  static constexpr std::size_t kSnapshotIds = 8;
  // Microseconds since the Unix epoch.
  using WallMicros = std::function<std::uint64_t()>;
  explicit RevisionStore(WallMicros now = {});
  static RevisionStore& process();

  std::uint64_t update_window_revision(const WindowKey& window, const ViewKey& view, std::string_view tree_markdown,
                                       const std::optional<std::string>& snapshot_id);
  [[nodiscard]] std::optional<std::uint64_t> revision_of_window(const WindowKey& window) const;
  [[nodiscard]] std::optional<WindowKey> window_for_snapshot(std::string_view snapshot_id) const;

 private:
  struct Fingerprint {
    ViewKey view;
    std::uint64_t content_hash = 0;
  };
  struct WindowRevision {
    std::vector<Fingerprint> views;  // oldest first
    std::vector<std::string> snapshot_ids;
    std::uint64_t revision = 0;
    std::uint64_t last_use = 0;
  };
  std::uint64_t next_revision_stamp();

  WallMicros now_;
  mutable std::mutex mutex_;
  std::map<WindowKey, WindowRevision> windows_;
  std::uint64_t uses_ = 0;
  std::uint64_t last_stamp_ = 0;
};

}  // namespace quv::tools
