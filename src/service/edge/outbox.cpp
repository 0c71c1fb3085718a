#include "service/edge/outbox.hpp"

namespace velmoran::service::edge {

Outbox::Outbox(std::size_t max_bytes, std::function<void()> wake,
               std::function<void(std::size_t)> overflow)
    : max_bytes_(max_bytes), wake_(std::move(wake)), overflow_(std::move(overflow)) {}

bool Outbox::push(Lane lane, std::string text) {
  std::optional<std::size_t> overflowed;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queued_ + text.size() > max_bytes_) {
      overflowed = queued_;
      closed_ = true;
      for (auto& q : lanes_) q.clear();
      queued_ = 0;
    } else {
      queued_ += text.size();
      lanes_[static_cast<int>(lane)].push_back(std::move(text));
    }
  }
  if (overflowed) {
    overflow_(*overflowed);
    return false;
  }
  wake_();
  return true;
}

std::optional<std::string> Outbox::pop(Lane lane) {
  std::lock_guard lock(mutex_);
  auto& q = lanes_[static_cast<int>(lane)];
  if (q.empty()) return std::nullopt;
  std::string text = std::move(q.front());
  q.pop_front();
  queued_ -= text.size();
  return text;
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& q : lanes_) q.clear();
    queued_ = 0;
  }
  wake_();
}

}  // namespace velmoran::service::edge
