#include "service/state/screen_store.hpp"

namespace velmoran::service {

ScreenStore::Put ScreenStore::put(const std::string& thread, std::optional<Picture> picture) {
  std::lock_guard lock(mutex_);
  auto [it, created] = entries_.try_emplace(thread);
  if (picture) {
    it->second = Entry{std::move(*picture), ++counter_, nullptr};
  }
  return {it->second.frame, created};
}

bool ScreenStore::info(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(thread);
}

void ScreenStore::clear(const std::string& thread) {
  std::lock_guard lock(mutex_);
  entries_.erase(thread);
}

std::optional<ScreenStore::Latest> ScreenStore::latest(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(thread);
  if (it == entries_.end() || !it->second.picture) return std::nullopt;
  return Latest{it->second.frame, it->second.picture, it->second.base64};
}

void ScreenStore::keep_text(const std::string& thread, std::uint64_t frame, std::shared_ptr<const std::string> base64) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(thread);
  if (it != entries_.end() && it->second.frame == frame) it->second.base64 = std::move(base64);
}

}  // namespace velmoran::service
