#include "service/state/screen_frames.hpp"

namespace velmoran::service {

ScreenFrames::Put ScreenFrames::put(const std::string& thread, Image image) {
  std::lock_guard lock(mutex_);
  auto frame = ++counter_;
  auto [at, added] = frames_.insert_or_assign(thread, Latest{frame, std::move(image)});
  return {frame, added};
}

void ScreenFrames::clear(const std::string& thread) {
  std::lock_guard lock(mutex_);
  frames_.erase(thread);
}

bool ScreenFrames::has(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  return frames_.contains(thread);
}

std::optional<ScreenFrames::Latest> ScreenFrames::latest(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  auto at = frames_.find(thread);
  if (at == frames_.end()) return std::nullopt;
  return at->second;
}

}  // namespace velmoran::service
