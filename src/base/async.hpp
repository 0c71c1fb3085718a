#pragma once

// Small waiting primitives for coroutines on the service's runtime. Each is
// safe to use from any thread; none blocks a thread while it waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace velmoran::async {

namespace asio = boost::asio;
using boost::system::error_code;

// A single-permit wake-up: any number of notify() calls before the waiter
// runs coalesce into one wake-up.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  void notify() { ch_.try_send(error_code{}); }
  // Waits for the permit and takes it.
  asio::awaitable<void> wait() {
    co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Takes the permit if it is there, without waiting.
  bool try_take() {
    bool taken = false;
    ch_.try_receive([&](error_code) { taken = true; });
    return taken;
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

// An asynchronous lock, one holder at a time, taken in arrival order. Its
// wait takes no part in per-operation cancellation: never race it.
class Mutex {
 public:
  explicit Mutex(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  asio::awaitable<void> lock() { co_await ch_.async_send(error_code{}, asio::as_tuple(asio::use_awaitable)); }
  // Takes the lock if it is free, without waiting.
  bool try_lock() { return ch_.try_send(error_code{}); }
  void unlock() {
    ch_.try_receive([](error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

// One waiting task of a queue-based primitive below: its own wake-up
// channel (never shared, so a closed or cancelled wait breaks no other
// waiter) and whether the primitive handed it what it waits for.
struct QueuedWaiter {
  explicit QueuedWaiter(asio::any_io_executor ex, bool writer = false)
      : wake(std::move(ex), 1), writer(writer) {}
  asio::experimental::concurrent_channel<void(error_code)> wake;
  bool writer;
  bool granted = false;  // under the owner's mutex
};

// A counting semaphore whose waiters take permits in arrival order. A task
// dropped while it waits leaves no permit behind: one handed to it goes on
// to the next waiter.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit when one is free and nobody waits for it; never waits.
  bool try_acquire();
  // Waits for a permit and takes it.
  asio::awaitable<void> acquire();
  // A permit within `limit` on `clock` (true), or none (false).
  asio::awaitable<bool> acquire_for(time::Clock& clock, time::Clock::Duration limit);
  void release();

 private:
  asio::awaitable<bool> wait(time::Clock* clock, time::Clock::Duration limit);
  // Takes a waiter out of the queue; true when it had been granted meanwhile.
  bool withdraw(const std::shared_ptr<QueuedWaiter>& waiter);

  std::mutex mutex_;
  std::size_t permits_;
  std::deque<std::shared_ptr<QueuedWaiter>> waiters_;
};

// An asynchronous reader-writer lock: any number of readers or one writer,
// held across awaits. Waiters are served in arrival order, so a writer that
// waits holds back every reader that comes after it (a shutdown is not
// starved by a stream of calls). The guards release on destruction.
class RwLock {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        reset();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { reset(); }
    void reset() {
      if (lock_) std::exchange(lock_, nullptr)->unlock_read();
    }

   private:
    RwLock* lock_ = nullptr;
  };
  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        reset();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { reset(); }
    void reset() {
      if (lock_) std::exchange(lock_, nullptr)->unlock_write();
    }

   private:
    RwLock* lock_ = nullptr;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  // A read guard when no writer holds or waits for the lock, without the
  // cost of a wait: the common case of a call.
  std::optional<ReadGuard> try_read();

 private:
  // Set in state_ while a writer holds the lock or any task waits for it.
  static constexpr std::uint64_t kContended = std::uint64_t{1} << 63;

  asio::awaitable<void> wait(bool writer);
  // A reader's share in one atomic step, unless kContended is set.
  bool share();
  void unlock_read();
  void unlock_write();
  // Hands the lock to the waiters at the head of the queue that may have it
  // now; their channels are woken once the mutex is released.
  void grant_locked(std::vector<std::shared_ptr<QueuedWaiter>>& woken);

  // The readers' count and kContended: readers of an uncontended lock never
  // take the mutex. kContended changes only under the mutex.
  std::atomic<std::uint64_t> state_{0};
  std::mutex mutex_;
  bool writer_ = false;
  std::deque<std::shared_ptr<QueuedWaiter>> queue_;
};

// One waiting task's own wake-up, poked from any thread. Pokers reach it
// through links only, and a poke runs under the link's lock, which the
// owner takes to cut the links before the channel goes: no other thread
// ever holds the last reference to a channel of a context that may be gone.
// Pokes before a wait coalesce into one. The wait takes part in
// per-operation cancellation (it throws operation_aborted then).
class Wakeup {
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  struct Shared {
    std::mutex mutex;
    Channel* channel = nullptr;  // none once the owner is gone
  };

 public:
  class Link {
   public:
    Link() = default;
    // Wakes the owner's next or current wait; nothing once it is gone.
    void poke() const {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      if (shared_->channel) shared_->channel->try_send(error_code{});
    }

   private:
    friend class Wakeup;
    explicit Link(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  explicit Wakeup(asio::any_io_executor ex) : channel_(std::move(ex), 1), shared_(std::make_shared<Shared>()) {
    shared_->channel = &channel_;
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() {
    std::lock_guard lock(shared_->mutex);
    shared_->channel = nullptr;
  }

  [[nodiscard]] Link link() const { return Link(shared_); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  Channel channel_;
  std::shared_ptr<Shared> shared_;
};

// One value handed from one task to another, once. Channel waits take no
// part in per-operation cancellation here, so a timed wait closes a wake-up
// channel of its own rather than cancelling a shared one.
template <class T>
class Oneshot {
 public:
  explicit Oneshot(asio::any_io_executor) : state_(std::make_shared<State>()) {}

  // False when a value was already sent. The receiver's channel is touched
  // only under the lock its wait drops it under, so it never ends on this
  // thread after the receiver's context is gone (a channel posts its
  // completion: the receiver never resumes inside this call).
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->sent) return false;
    state_->sent = true;
    state_->value = std::move(value);
    if (state_->waiter) state_->waiter->try_send(error_code{});
    return true;
  }
  // Wakes the receiver with none, unless a value was sent.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->waiter) state_->waiter->close();
  }
  // The value, or none when the sender closed.
  asio::awaitable<std::optional<T>> wait() const { return take(state_, std::nullopt); }
  // The value, or none when it did not come within `limit`.
  asio::awaitable<std::optional<T>> wait_for(std::chrono::steady_clock::duration limit) const {
    return take(state_, limit);
  }
  // The same on `clock`, which must outlive the wait.
  asio::awaitable<std::optional<T>> wait_for(time::Clock& clock, time::Clock::Duration limit) const {
    return take(state_, limit, &clock);
  }

 private:
  using Wake = asio::experimental::concurrent_channel<void(error_code)>;
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sent = false;
    bool closed = false;
    std::shared_ptr<Wake> waiter;
    std::uint64_t waits = 0;  // numbers the waits, for a clock's late timer
  };

  static std::optional<T> take_value(State& state) {
    std::optional<T> out = std::move(state.value);
    state.value.reset();
    return out;
  }

  static asio::awaitable<std::optional<T>> take(std::shared_ptr<State> state,
                                                 std::optional<std::chrono::steady_clock::duration> limit,
                                                 time::Clock* clock = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(ex, 1);
    {
      std::lock_guard lock(state->mutex);
      if (state->value || state->closed) co_return take_value(*state);
      state->waiter = wake;
      ++state->waits;
    }
    // Also when the context ends with the wait parked and destroys it.
    struct Unregister {
      State& state;
      ~Unregister() {
        std::lock_guard lock(state.mutex);
        state.waiter.reset();
      }
    } unregister{*state};
    std::optional<asio::steady_timer> timer;
    std::shared_ptr<void> clock_timer;
    if (limit && clock) {
      // The clock may run this on another thread, after the wait: it finds
      // the channel through the state, and only while this wait is on.
      clock_timer = clock->call_after(*limit, [state, wait = state->waits] {
        std::lock_guard lock(state->mutex);
        if (state->waiter && state->waits == wait) state->waiter->close();
      });
    } else if (limit) {
      timer.emplace(ex, *limit);
      timer->async_wait([wake](error_code ec) {
        if (!ec) wake->close();
      });
    }
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    if (timer) timer->cancel();
    clock_timer.reset();
    std::lock_guard lock(state->mutex);
    co_return take_value(*state);
  }

  std::shared_ptr<State> state_;
};

// Completes once `delay` has passed on `clock`, which tests move by hand.
asio::awaitable<void> sleep(time::Clock& clock, time::Clock::Duration delay);

// Runs blocking work (SQLite, git, files) on the blocking pool and resumes
// the caller on its own executor with the result; an exception of the work
// reaches the caller. Work that has begun cannot be stopped, so a caller
// that is cancelled meanwhile (a lost race of `||`) learns it only once the
// work is done, at its next wait. The work is moved into the task: pass a
// named function object or a lambda that captures by reference only, since
// g++ 12 destroys a lambda or braced temporary written inside a co_await
// expression twice, which only a trivially destructible one survives.
template <class F>
auto run_blocking(asio::any_io_executor pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Cut off from the caller's cancellation: a cancelled hand-off in Asio
  // 1.81 can end its task with an exception nobody catches.
  auto token = [] { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); };
  // The tasks are named for the same reason as the work. Each moves the
  // work into its own frame, so what it captured is released before the
  // caller resumes: a capture left in the spawned task would be dropped on
  // the pool afterwards, maybe as the last owner of something the caller
  // is tearing down meanwhile.
  if constexpr (std::is_void_v<R>) {
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<void> {
      F owned = std::move(work);
      owned();
      co_return;
    };
    co_await asio::co_spawn(pool, std::move(task), token());
  } else if constexpr (std::is_default_constructible_v<R>) {
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> {
      F owned = std::move(work);
      co_return owned();
    };
    co_return co_await asio::co_spawn(pool, std::move(task), token());
  } else {
    // Held in an optional: co_spawn needs a value it can make empty.
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<R>> {
      F owned = std::move(work);
      co_return std::optional<R>(owned());
    };
    co_return std::move(*co_await asio::co_spawn(pool, std::move(task), token()));
  }
}

// As run_blocking, with an exception of the work as the error "<what>: <why>".
template <class F>
auto run_blocking_checked(asio::any_io_executor pool, std::string what, F work)
    -> asio::awaitable<Result<std::invoke_result_t<F&>>> {
  std::string failure;
  try {
    co_return co_await run_blocking(std::move(pool), std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return fail(what + ": " + failure);
}

}  // namespace velmoran::async
