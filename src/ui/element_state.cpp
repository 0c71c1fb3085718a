#include "ui/element_state.hpp"

namespace velmoran::ui {

std::shared_ptr<void>& ElementStateStore::take(const GlobalElementId& key) {
  auto found = current_.find(key);
  if (found != current_.end()) return found->second;
  std::shared_ptr<void> value;
  if (auto old = previous_.find(key); old != previous_.end()) value = std::move(old->second);
  return current_.emplace(key, std::move(value)).first->second;
}

void ElementStateStore::carry(const GlobalElementId& key) {
  if (auto old = previous_.find(key); old != previous_.end() && old->second) current_[key] = old->second;
}

void ElementStateStore::finish_frame() {
  previous_ = std::move(current_);
  current_.clear();
}

}  // namespace velmoran::ui
