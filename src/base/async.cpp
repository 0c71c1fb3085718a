/*
 * Implements the queued semaphore, the reader-writer lock, a clock-driven sleep and the
 * bookkeeping that drops pending hand-offs at shutdown. Both locks work alike: a task that cannot
 * go on queues its own waiter, the releasing side marks that waiter granted under the mutex, and
 * the wake-up is sent after the mutex is released. The granted flag, not the wake-up, decides who
 * owns what, so a task dropped in between can still pass on its share.
 */
#include "base/async.hpp"

#include <algorithm>

#include "base/signal.hpp"

namespace velmoran::async {

namespace detail {

asio::execution_context::id ContextEnd::id;
asio::execution_context::id PendingResumes::id;

void PendingResumes::add(std::weak_ptr<PendingResume> pending) {
  std::lock_guard lock(mutex_);
  // Expired entries are swept only at the threshold, which then becomes twice the survivors, so
  // sweeps stay rare as the list grows: 64 entries with 40 alive set it to 80.
  if (pending_.size() >= prune_at_) {
    std::erase_if(pending_, [](const auto& p) { return p.expired(); });
    prune_at_ = std::max<std::size_t>(64, pending_.size() * 2);
  }
  pending_.push_back(std::move(pending));
}

void PendingResumes::shutdown() {
  std::vector<std::weak_ptr<PendingResume>> pending;
  {
    std::lock_guard lock(mutex_);
    // Swapped out because drop() destroys a caller's frame, whose destructors must not run under
    // this mutex.
    pending.swap(pending_);
  }
  for (const auto& p : pending) {
    if (auto live = p.lock()) live->drop();
  }
}

}  // namespace detail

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

// With a waiter queued, the permit goes straight to it and permits_ stays unchanged, so no
// newcomer can take it before the waiter runs.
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

// Settles a timeout racing a release under the mutex: the waiter either holds a permit or is out
// of the queue.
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
  // Disarmed first, or leaving this frame would release the permit being reported. The result then
  // comes from the granted flag, whether a grant or the timer's close woke the task.
  on_drop.armed = false;
  co_return withdraw(waiter);
}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  co_await wait(false);
  co_return ReadGuard(this);
}

[[gnu::hot]] bool RwLock::share() {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while (!(s & kContended)) {
    // A failed exchange reloads `s`, so kContended is tested again before each try; a plain
    // increment could let a reader in past a waiting writer.
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

[[gnu::hot]] std::optional<RwLock::ReadGuard> RwLock::try_read() {
  if (!share()) return std::nullopt;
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
    if (!writer) {
      // Tried again under the mutex, where kContended cannot change: a failure here means the
      // reader really has to queue.
      if (share()) co_return;
    } else if (!writer_ && queue_.empty()) {
      // Marked before the readers are counted: no reader slips in after.
      if ((state_.fetch_or(kContended, std::memory_order_acq_rel) & ~kContended) == 0) {
        writer_ = true;
        co_return;
      }
    }
    waiter = std::make_shared<QueuedWaiter>(ex, writer);
    queue_.push_back(waiter);
    state_.fetch_or(kContended, std::memory_order_acq_rel);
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

// Serves the queue from its head until someone must wait. With the lock free and reader, reader,
// writer, reader queued, the first two are granted, the count reaches 2 and the writer stops the
// loop, holding back the last reader.
void RwLock::grant_locked(std::vector<std::shared_ptr<QueuedWaiter>>& woken) {
  while (!queue_.empty() && !writer_) {
    auto& head = queue_.front();
    if (head->writer) {
      // A reader leaving meanwhile sees kContended and comes here after us.
      if ((state_.load(std::memory_order_acquire) & ~kContended) > 0) break;
      writer_ = true;
    } else {
      state_.fetch_add(1, std::memory_order_acq_rel);
    }
    head->granted = true;
    woken.push_back(head);
    queue_.pop_front();
  }
  // Nobody holds or awaits the lock exclusively now, so clearing the flag reopens the readers'
  // path without the mutex.
  if (queue_.empty() && !writer_) state_.fetch_and(~kContended, std::memory_order_acq_rel);
}

[[gnu::hot]] void RwLock::unlock_read() {
  // Only the last reader out of a contended lock has a waiter to let in.
  if (state_.fetch_sub(1, std::memory_order_acq_rel) != (kContended | 1)) return;
  std::vector<std::shared_ptr<QueuedWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    grant_locked(woken);
  }
  for (auto& w : woken) w->wake.try_send(error_code{});
}

void RwLock::unlock_write() {
  std::vector<std::shared_ptr<QueuedWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // Cleared before granting, since grant_locked lets nobody in while it is set.
    writer_ = false;
    grant_locked(woken);
  }
  for (auto& w : woken) w->wake.try_send(error_code{});
}

asio::awaitable<void> sleep(time::Clock& clock, time::Clock::Duration delay) {
  Signal due;
  // The handle stays in the coroutine's frame until the wait is over.
  auto timer = clock.call_after(delay, [due] { due.fire(); });
  co_await due.wait();
}

}  // namespace velmoran::async
