#include "base/async.hpp"

#include <algorithm>

#include "base/signal.hpp"

namespace velmoran::async {

namespace {

// Withdraws a waiter whose task is dropped before it woke, so the queue
// never keeps a waiter nobody will take a grant from.
template <class F>
struct OnDrop {
  F f;
  bool armed = true;
  ~OnDrop() {
    if (armed) f();
  }
};

bool erase(std::deque<std::shared_ptr<QueuedWaiter>>& queue, const std::shared_ptr<QueuedWaiter>& w) {
  auto it = std::find(queue.begin(), queue.end(), w);
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

}  // namespace

bool Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

asio::awaitable<void> Semaphore::acquire() { co_await wait(nullptr, {}); }

asio::awaitable<bool> Semaphore::acquire_for(time::Clock& clock, time::Clock::Duration limit) {
  co_return co_await wait(&clock, limit);
}

void Semaphore::release() {
  std::shared_ptr<QueuedWaiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
  }
  next->wake.try_send(error_code{});
}

bool Semaphore::withdraw(const std::shared_ptr<QueuedWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted) return true;
  erase(waiters_, waiter);
  return false;
}

asio::awaitable<bool> Semaphore::wait(time::Clock* clock, time::Clock::Duration limit) {
  auto waiter = std::make_shared<QueuedWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  // A permit handed to a task that was dropped meanwhile goes on.
  auto drop = [this, waiter] {
    if (withdraw(waiter)) release();
  };
  OnDrop<decltype(drop)> on_drop{drop};
  std::shared_ptr<void> timer;
  if (clock) {
    timer = clock->call_after(limit, [waiter] { waiter->wake.close(); });
  }
  co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.reset();
  on_drop.armed = false;
  co_return withdraw(waiter);
}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  co_await wait(false);
  co_return ReadGuard(this);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  co_await wait(true);
  co_return WriteGuard(this);
}

asio::awaitable<void> RwLock::wait(bool writer) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<QueuedWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && queue_.empty() && (!writer || readers_ == 0)) {
      if (writer) {
        writer_ = true;
      } else {
        ++readers_;
      }
      co_return;
    }
    waiter = std::make_shared<QueuedWaiter>(ex, writer);
    queue_.push_back(waiter);
  }
  // A task dropped while it waits gives back what it was granted, or leaves
  // the queue (which may let the readers behind a departing writer in).
  auto drop = [this, waiter] {
    bool granted;
    std::vector<std::shared_ptr<QueuedWaiter>> woken;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
      if (!granted && erase(queue_, waiter)) grant_locked(woken);
    }
    for (auto& w : woken) w->wake.try_send(error_code{});
    if (granted) {
      if (waiter->writer) {
        unlock_write();
      } else {
        unlock_read();
      }
    }
  };
  OnDrop<decltype(drop)> on_drop{drop};
  co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  on_drop.armed = false;
}

void RwLock::grant_locked(std::vector<std::shared_ptr<QueuedWaiter>>& woken) {
  while (!queue_.empty() && !writer_) {
    auto& head = queue_.front();
    if (head->writer) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    head->granted = true;
    woken.push_back(head);
    queue_.pop_front();
  }
}

void RwLock::unlock_read() {
  std::vector<std::shared_ptr<QueuedWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    grant_locked(woken);
  }
  for (auto& w : woken) w->wake.try_send(error_code{});
}

void RwLock::unlock_write() {
  std::vector<std::shared_ptr<QueuedWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    grant_locked(woken);
  }
  for (auto& w : woken) w->wake.try_send(error_code{});
}

asio::awaitable<void> sleep(time::Clock& clock, time::Clock::Duration delay) {
  Signal due;
  auto timer = clock.call_after(delay, [due] { due.fire(); });
  co_await due.wait();
}

}  // namespace velmoran::async
