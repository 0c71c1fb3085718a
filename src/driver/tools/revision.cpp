#include "driver/tools/revision.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quv::tools {

std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t k = 0; k < bytes.size() - whole; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

std::uint64_t wall_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

RevisionStore::RevisionStore(WallMicros now) : now_(now ? std::move(now) : WallMicros(&wall_micros)) {}

RevisionStore& RevisionStore::process() {
  static RevisionStore store;
  return store;
}

std::uint64_t RevisionStore::next_stamp() {
  last_stamp_ = std::max(last_stamp_ + 1, now_());
  return last_stamp_;
}

std::uint64_t RevisionStore::update(const WindowKey& window, const ViewKey& view, std::string_view tree_markdown,
                                    const std::optional<std::string>& snapshot_id) {
  // The text and a final 0xFF, as the hash of a string is taken.
  std::string hashed(tree_markdown);
  hashed.push_back(static_cast<char>(0xff));
  const std::uint64_t hash = siphash13(hashed);
  std::lock_guard lock(mutex_);
  ++uses_;
  auto [it, made] = windows_.try_emplace(window);
  Entry& entry = it->second;
  if (made) entry.revision = next_stamp();
  entry.last_use = uses_;
  auto same = std::ranges::find_if(entry.views, [&](const Fingerprint& f) { return f.view.same_view(view); });
  if (same != entry.views.end()) {
    if (same->content_hash != hash) entry.revision = next_stamp();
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
