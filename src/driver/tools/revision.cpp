/*
 * Keeps a revision stamp for each window, which moves when a view seen before returns different
 * tree text. An update hashes the text, compares it with the hash kept for that view and stamps
 * the window anew on a difference; the lookups read what updates left. Windows, views and snapshot
 * ids are capped, so a lookup can find nothing for a window once known. One mutex guards this
 * state.
 */
#include "driver/tools/revision.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quv::tools {

namespace {

std::uint64_t wall_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before 1970 gives 0; cast to unsigned, it would wrap to a huge stamp.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

RevisionStore::RevisionStore(WallMicros now) : now_(now ? std::move(now) : WallMicros(&wall_micros)) {}

RevisionStore& RevisionStore::process() {
  static RevisionStore store;
  return store;
}

std::uint64_t RevisionStore::next_revision_stamp() {
  // Stamps rise even if the clock stalls: after 1000, a clock still at 1000 gives 1001. The caller
  // must hold mutex_.
  last_stamp_ = std::max(last_stamp_ + 1, now_());
  return last_stamp_;
}

std::uint64_t RevisionStore::update_window_revision(const WindowKey& window, const ViewKey& view,
                                                    std::string_view tree_markdown,
                                                    const std::optional<std::string>& snapshot_id) {
  // The text and a final 0xFF, as the hash of a string is taken.
  std::string hashed(tree_markdown);
  hashed.push_back(static_cast<char>(0xff));
  const std::uint64_t hash = siphash13(hashed);
  std::lock_guard lock(mutex_);
  ++uses_;
  auto [it, made] = windows_.try_emplace(window);
  WindowRevision& entry = it->second;
  if (made) entry.revision = next_revision_stamp();
  entry.last_use = uses_;
  auto same = std::ranges::find_if(entry.views, [&](const Fingerprint& f) { return f.view.same_view(view); });
  if (same != entry.views.end()) {
    if (same->content_hash != hash) entry.revision = next_revision_stamp();
    // The view is added again at the back, so the front is the one least recently read.
    entry.views.erase(same);
  } else if (entry.views.size() == kViews) {
    entry.views.erase(entry.views.begin());
  }
  entry.views.push_back({view, hash});
  if (snapshot_id && std::ranges::find(entry.snapshot_ids, *snapshot_id) == entry.snapshot_ids.end()) {
    if (entry.snapshot_ids.size() == kSnapshotIds) entry.snapshot_ids.erase(entry.snapshot_ids.begin());
    entry.snapshot_ids.push_back(*snapshot_id);
  }
  const std::uint64_t revision = entry.revision;
  if (windows_.size() > kWindows) {
    auto oldest = windows_.end();
    for (auto w = windows_.begin(); w != windows_.end(); ++w) {
      // The window just updated is never dropped, and with 65 entries another is always found.
      if (w->first == window) continue;
      if (oldest == windows_.end() || w->second.last_use < oldest->second.last_use) oldest = w;
    }
    windows_.erase(oldest);
  }
  return revision;
}

std::optional<std::uint64_t> RevisionStore::revision_of_window(const WindowKey& window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second.revision;
}

std::optional<WindowKey> RevisionStore::window_for_snapshot(std::string_view snapshot_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : windows_) {
    if (std::ranges::find(entry.snapshot_ids, snapshot_id) != entry.snapshot_ids.end()) return key;
  }
  return std::nullopt;
}

}  // namespace quv::tools
