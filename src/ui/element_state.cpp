/*
 * Keeps element state across frames, keyed by the path of ids. The path caches a hash and a joined
 * text for its levels, filled in only when asked for, and a lookup compares borrowed ids with the
 * stored keys. Taking a slot stamps it with the current frame, and finish_frame drops the slots
 * without that stamp.
 */
#include "ui/element_state.hpp"

#include <algorithm>

namespace velmoran::ui {

void ElementIdPath::pop() {
  path_.path.pop_back();
  const std::size_t n = path_.path.size();
  // The caches may lag behind the path: with three ids and one hash, a pop leaves that hash in
  // place.
  if (hashes_.size() > n) hashes_.pop_back();
  if (text_ends_.size() > n) {
    text_ends_.pop_back();
    text_.resize(text_ends_.empty() ? 0 : text_ends_.back());
  }
}

void ElementIdPath::clear() {
  path_.path.clear();
  hashes_.clear();
  text_.clear();
  text_ends_.clear();
}

std::size_t ElementIdPath::hash_with(const ElementId& id) {
  auto last = [&] { return hashes_.empty() ? GlobalElementIdHash::kSeed : hashes_.back(); };
  while (hashes_.size() < path_.path.size()) {
    hashes_.push_back(GlobalElementIdHash::extend(last(), path_.path[hashes_.size()]));
  }
  return GlobalElementIdHash::extend(last(), id);
}

const std::string& ElementIdPath::text() {
  while (text_ends_.size() < path_.path.size()) {
    if (!text_.empty()) text_ += '.';
    text_ += path_.path[text_ends_.size()].text();
    text_ends_.push_back(text_.size());
  }
  return text_;
}

bool ElementStateStore::KeyEq::operator()(const KeyView& a, const Key& b) const {
  const auto& path = b.id.path;
  // The size check comes before back() and the range comparison, which keeps both within path.
  return a.hash == b.hash && path.size() == a.parents.size() + 1 && path.back() == a.id &&
         std::equal(a.parents.begin(), a.parents.end(), path.begin());
}

ElementStateStore::Slot& ElementStateStore::take(std::span<const ElementId> parents, const ElementId& id,
                                                 std::size_t hash) {
  auto found = slots_.find(KeyView{parents, id, hash});
  if (found == slots_.end()) {
    // The ids are copied only on a miss.
    Key key{GlobalElementId{{parents.begin(), parents.end()}}, hash};
    key.id.path.push_back(id);
    found = slots_.emplace(std::move(key), Slot{}).first;
  }
  found->second.frame = frame_;
  return found->second;
}

void ElementStateStore::finish_frame() {
  // At the end of frame 7, a slot last taken in frame 6 goes.
  std::erase_if(slots_, [&](const auto& entry) { return entry.second.frame != frame_; });
  ++frame_;
}

}  // namespace velmoran::ui
