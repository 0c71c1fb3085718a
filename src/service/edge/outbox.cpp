#include "service/edge/outbox.hpp"

namespace velmoran::service::edge {
namespace {

void run_all(const std::vector<std::function<void()>>& calls) {
  for (const auto& call : calls) {
    if (call) call();
  }
}

}  // namespace

Outbox::Outbox(std::size_t max_bytes, std::function<void()> wake,
               std::function<void(std::size_t)> overflow)
    : max_bytes_(max_bytes), wake_(std::move(wake)), overflow_(std::move(overflow)) {}

std::vector<std::function<void()>> Outbox::drop_all() {
  std::vector<std::function<void()>> taken;
  for (auto& q : lanes_) {
    for (auto& queued : q) taken.push_back(std::move(queued.taken));
    q.clear();
  }
  queued_ = 0;
  return taken;
}

bool Outbox::push(Lane lane, text::Pieces text, std::function<void()> taken) {
  std::optional<std::size_t> overflowed;
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      dropped.push_back(std::move(taken));
    } else if (queued_ + text.size() > max_bytes_) {
      overflowed = queued_;
      closed_ = true;
      dropped = drop_all();
      dropped.push_back(std::move(taken));
    } else {
      queued_ += text.size();
      lanes_[static_cast<int>(lane)].push_back({std::move(text), std::move(taken)});
    }
  }
  run_all(dropped);
  if (overflowed) overflow_(*overflowed);
  if (!dropped.empty()) return false;
  wake_();
  return true;
}

std::optional<text::Pieces> Outbox::pop(Lane lane) {
  Queued queued;
  {
    std::lock_guard lock(mutex_);
    auto& q = lanes_[static_cast<int>(lane)];
    if (q.empty()) return std::nullopt;
    queued = std::move(q.front());
    q.pop_front();
    queued_ -= queued.text.size();
  }
  if (queued.taken) queued.taken();
  return std::move(queued.text);
}

void Outbox::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped = drop_all();
  }
  run_all(dropped);
  wake_();
}

}  // namespace velmoran::service::edge
