/*
 * Gives many subscribers one stream of pushes, each reading at its own pace by sequence number.
 * The number of the next push is first_ + held_.size(), and dropping the oldest push moves
 * `first_` up by one. Publishing and closing change the state under the mutex and then wake the
 * subscribers, who fetch items one by one with poll().
 */
#include "service/edge/push_hub.hpp"

#include <algorithm>

namespace velmoran::service::edge {

std::shared_ptr<PushHub::Subscription> PushHub::subscribe(const std::shared_ptr<PushHub>& hub,
                                                          std::function<void()> wake) {
  std::lock_guard lock(hub->mutex_);
  // A new subscriber starts behind everything held, so it sees later pushes only.
  std::shared_ptr<Subscription> sub(
      new Subscription(hub, hub->first_ + hub->held_.size(), std::move(wake)));
  hub->subscribers_.push_back(sub);
  return sub;
}

PushHub::Next PushHub::Subscription::poll() {
  PushHub& hub = *hub_;
  std::lock_guard lock(hub.mutex_);
  if (next_ < hub.first_) {
    // With `first_` at 10 and `next_` at 7, this reports 3 skipped, and the next poll starts at
    // push 10.
    const std::uint64_t skipped = hub.first_ - next_;
    next_ = hub.first_;
    return Lagged{skipped};
  }
  const std::uint64_t end = hub.first_ + hub.held_.size();
  if (next_ < end) return hub.held_[next_++ - hub.first_];
  if (hub.closed_) return Closed{};
  return Empty{};
}

// The caller must hold `mutex_`. The strong pointers returned keep each subscription alive until
// its wake-up has run.
std::vector<std::shared_ptr<PushHub::Subscription>> PushHub::live_subscribers() {
  std::vector<std::shared_ptr<Subscription>> live;
  std::erase_if(subscribers_, [&](const std::weak_ptr<Subscription>& w) {
    auto s = w.lock();
    if (!s) return true;
    live.push_back(std::move(s));
    return false;
  });
  return live;
}

void PushHub::publish(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::vector<std::shared_ptr<Subscription>> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    held_.push_back(std::move(shared));
    if (held_.size() > capacity_) {
      held_.pop_front();
      ++first_;
    }
    wake = live_subscribers();
  }
  // Wake-ups run outside the lock: a subscriber may poll at once.
  for (const auto& s : wake) s->wake_();
}

void PushHub::close() {
  std::vector<std::shared_ptr<Subscription>> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = live_subscribers();
  }
  for (const auto& s : wake) s->wake_();
}

}  // namespace velmoran::service::edge
