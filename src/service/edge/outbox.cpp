/*
 * Queues messages in three lanes under one byte cap shared by them all. Each operation changes the
 * lanes, their lengths and the byte total under the mutex, but runs the callbacks after releasing
 * it, so a callback may use the outbox again without deadlock. Closing is final, whether asked for
 * or caused by a message past the cap.
 */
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

// The caller must hold `mutex_`, and must run the returned calls after letting it go.
std::vector<std::function<void()>> Outbox::drop_all() {
  std::vector<std::function<void()>> taken;
  for (int lane = 0; lane < 3; ++lane) {
    for (auto& queued : lanes_[lane]) taken.push_back(std::move(queued.taken));
    lanes_[lane].clear();
    lengths_[lane].store(0, std::memory_order_relaxed);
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
      // Read before drop_all() zeroes it. With a cap of 10 and 6 bytes queued, 4 more still fit,
      // while 5 more drop everything and report 6.
      overflowed = queued_;
      closed_ = true;
      dropped = drop_all();
      dropped.push_back(std::move(taken));
    } else {
      queued_ += text.size();
      lanes_[static_cast<int>(lane)].push_back({std::move(text), std::move(taken)});
      lengths_[static_cast<int>(lane)].fetch_add(1, std::memory_order_relaxed);
    }
  }
  run_all(dropped);
  if (overflowed) overflow_(*overflowed);
  // A refused message adds its own callback to `dropped` even when that callback is empty, so a
  // non-empty list means refusal.
  if (!dropped.empty()) return false;
  wake_();
  return true;
}

std::optional<text::Pieces> Outbox::pop(Lane lane) {
  const int at = static_cast<int>(lane);
  // A message pushed meanwhile wakes the writer, which asks again.
  if (lengths_[at].load(std::memory_order_relaxed) == 0) return std::nullopt;
  Queued queued;
  {
    std::lock_guard lock(mutex_);
    auto& q = lanes_[at];
    // The check without the lock was a hint; a close or an overflow may have emptied the lane
    // since.
    if (q.empty()) return std::nullopt;
    queued = std::move(q.front());
    q.pop_front();
    lengths_[at].fetch_sub(1, std::memory_order_relaxed);
    queued_ -= queued.text.size();
  }
  if (queued.taken) queued.taken();
  return std::move(queued.text);
}

bool Outbox::empty() const {
  for (const auto& length : lengths_) {
    if (length.load(std::memory_order_relaxed) != 0) return false;
  }
  return true;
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
