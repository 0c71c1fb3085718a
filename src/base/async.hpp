#pragma once

// Small waiting primitives for coroutines on the service's runtime. Each is
// safe to use from any thread; none blocks a thread while it waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

namespace detail {

// Whether an execution context has begun to shut down. Its channels' shutdown
// drops the waits parked on them but leaves each channel taking itself for
// waited on, so a send made later in the teardown (a destructor run as the
// context destroys a task's frame) would complete a wait that is no more.
class ContextEnd : public asio::execution_context::service {
 public:
  using key_type = ContextEnd;
  static asio::execution_context::id id;
  explicit ContextEnd(asio::execution_context& context)
      : asio::execution_context::service(context), ended_(std::make_shared<std::atomic<bool>>(false)) {}
  // Asked for once the caller's channel is made, so it is shut down before
  // the channels' own service.
  static std::shared_ptr<const std::atomic<bool>> of(const asio::any_io_executor& ex) {
    return asio::use_service<ContextEnd>(asio::query(ex, asio::execution::context)).ended_;
  }

 private:
  void shutdown() override { ended_->store(true, std::memory_order_release); }

  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace detail

// A single-permit wake-up: any number of notify() calls before the waiter
// runs coalesce into one wake-up. A notify once the context has begun to shut
// down does nothing: nobody will wait any more.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ch_(ex, 1), ended_(detail::ContextEnd::of(ex)) {}

  void notify() {
    if (!ended_->load(std::memory_order_acquire)) ch_.try_send(error_code{});
  }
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
  std::shared_ptr<const std::atomic<bool>> ended_;  // made after ch_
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

// How run_on hands its task's end back.
template <class T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

namespace detail {

// A hand-off's caller as its loop's context sees it: ended when that
// context shuts down, so a task that finishes later resumes nobody.
struct PendingResume {
  std::mutex mutex;
  bool loop_gone = false;  // under the mutex
  virtual ~PendingResume() = default;
  // Lets go of the caller (its frame and its hold on the loop) on the thread
  // that shuts the loop's context down.
  virtual void drop() = 0;
};

// The hand-offs that may still resume a caller on one loop. As the loop's
// context shuts down it drops them, as it drops every handler it still
// holds.
class PendingResumes : public asio::execution_context::service {
 public:
  using key_type = PendingResumes;
  static asio::execution_context::id id;
  explicit PendingResumes(asio::execution_context& context) : asio::execution_context::service(context) {}
  void add(std::weak_ptr<PendingResume> pending);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<PendingResume>> pending_;
  std::size_t prune_at_ = 64;
};

// One hand-off's way back: the caller's resumption and its hold on the
// caller's loop. Both end on that loop, in the posted hand-back, as the
// caller resumes: co_spawn's own hand-back lets go of the loop on the task's
// thread after the caller has resumed, and a loop stopped and freed
// meanwhile (a daemon that answered its last call and is exiting) would take
// that release on freed memory. A loop whose context is gone by the time
// the task ends is not touched at all.
template <class Resume>
class HandBack final : public PendingResume, public std::enable_shared_from_this<HandBack<Resume>> {
 public:
  static std::shared_ptr<HandBack> start(Resume resume, asio::any_io_executor caller) {
    auto back = std::shared_ptr<HandBack>(new HandBack(std::move(resume), caller));
    asio::use_service<PendingResumes>(asio::query(caller, asio::execution::context)).add(back);
    return back;
  }

  // The caller's cancellation slot, for a hand-off that passes it on; on
  // the caller's loop only, before the task can end.
  asio::cancellation_slot caller_slot() { return asio::get_associated_cancellation_slot(*resume_); }

  // On the task's side, once: posts the caller's resumption to its loop.
  template <class... V>
  void finish(std::exception_ptr failure, V&&... value) {
    std::lock_guard lock(this->mutex);
    if (loop_gone) return;
    asio::post(hold_->get_executor(), [self = this->shared_from_this(), failure,
                                       ... value = std::forward<V>(value)]() mutable {
      std::optional<Resume> resume;
      std::optional<Hold> hold;
      {
        std::lock_guard lock(self->mutex);
        if (self->loop_gone) return;
        self->take(resume, hold);
      }
      // Nothing of a passed-on cancellation stays in the caller's slot
      // for its next wait.
      asio::get_associated_cancellation_slot(*resume).clear();
      hold.reset();
      std::move (*resume)(failure, std::move(value)...);
    });
  }

 private:
  using Hold = asio::executor_work_guard<asio::any_io_executor>;

  HandBack(Resume resume, asio::any_io_executor caller)
      : resume_(std::move(resume)), hold_(asio::make_work_guard(std::move(caller))) {}

  void drop() override {
    std::optional<Resume> resume;
    std::optional<Hold> hold;
    std::lock_guard lock(this->mutex);
    loop_gone = true;
    take(resume, hold);
  }

  // Under the mutex: moves the caller out, to end outside it.
  void take(std::optional<Resume>& resume, std::optional<Hold>& hold) {
    if (resume_) resume.emplace(std::move(*resume_));
    if (hold_) hold.emplace(std::move(*hold_));
    resume_.reset();
    hold_.reset();
  }

  std::optional<Resume> resume_;  // under the mutex once the task runs
  std::optional<Hold> hold_;
};

// What a hand-off that passes cancellation on shares between the caller's
// slot and the task: the task's strand, where every cancellation is
// emitted, so none races the task on a multi-threaded pool.
struct TaskStop {
  explicit TaskStop(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // on the strand
  bool ended = false;                // on the strand
};

// Installed in the caller's slot: takes each cancellation to the task.
struct PassStop {
  std::shared_ptr<TaskStop> stop;
  void operator()(asio::cancellation_type type) const {
    asio::post(stop->strand, [stop = stop, type] {
      if (!stop->ended) stop->signal.emit(type);
    });
  }
};

}  // namespace detail

// Runs the coroutine `task` on `executor` and resumes the caller on its own
// executor with its result; an exception of the task reaches the caller.
// The caller's loop is let go of on that loop (see detail::HandBack). Cut
// off from the caller's cancellation: a wait that must end with its caller
// takes run_on_cancellable. The task's own cancellation, if any, is `slot`,
// whose signal is emitted on `executor`. T is what co_spawn needs: void or
// default-constructible.
template <class T, class F>
asio::awaitable<T> run_on(asio::any_io_executor executor, F task, asio::cancellation_slot slot = {}) {
  using Signature = typename RunOnSignature<T>::type;
  auto start = [](auto resume, asio::any_io_executor executor, asio::any_io_executor caller, F task,
                  asio::cancellation_slot slot) {
    auto back = detail::HandBack<decltype(resume)>::start(std::move(resume), std::move(caller));
    asio::co_spawn(std::move(executor), std::move(task),
                   asio::bind_cancellation_slot(slot, [back](std::exception_ptr failure, auto&&... value) {
                     back->finish(failure, std::move(value)...);
                   }));
  };
  auto caller = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      std::move(start), asio::use_awaitable, std::move(executor), std::move(caller), std::move(task), slot);
}

// As run_on, and the caller's cancellation reaches the task: a call's
// deadline ends the wait it handed off. The task runs on a strand of
// `executor`; the caller resumes once the task has ended, with what it
// answered or threw (operation_aborted where the cancellation ended a wait
// of it).
template <class T, class F>
asio::awaitable<T> run_on_cancellable(asio::any_io_executor executor, F task) {
  using Signature = typename RunOnSignature<T>::type;
  auto start = [](auto resume, asio::any_io_executor executor, asio::any_io_executor caller, F task) {
    auto back = detail::HandBack<decltype(resume)>::start(std::move(resume), std::move(caller));
    auto stop = std::make_shared<detail::TaskStop>(std::move(executor));
    if (auto slot = back->caller_slot(); slot.is_connected()) slot.template emplace<detail::PassStop>(stop);
    // The handler has no executor of its own, so it runs on the strand.
    asio::co_spawn(stop->strand, std::move(task),
                   asio::bind_cancellation_slot(stop->signal.slot(),
                                                [back, stop](std::exception_ptr failure, auto&&... value) {
                                                  stop->ended = true;
                                                  back->finish(failure, std::move(value)...);
                                                }));
  };
  auto caller = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      std::move(start), asio::use_awaitable, std::move(executor), std::move(caller), std::move(task));
}

// Runs blocking work (SQLite, git, files) on the blocking pool and resumes
// the caller on its own executor with the result, as run_on does; an
// exception of the work reaches the caller. Work that has begun cannot be
// stopped, so a caller that is cancelled meanwhile (a lost race of `||`)
// learns it only once the work is done, at its next wait. The work is moved
// into the task: pass a named function object or a lambda that captures by
// reference only, since g++ 12 destroys a lambda or braced temporary
// written inside a co_await expression twice, which only a trivially
// destructible one survives.
template <class F>
auto run_blocking(asio::any_io_executor pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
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
    co_await run_on<void>(std::move(pool), std::move(task));
  } else if constexpr (std::is_default_constructible_v<R>) {
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> {
      F owned = std::move(work);
      co_return owned();
    };
    co_return co_await run_on<R>(std::move(pool), std::move(task));
  } else {
    // Held in an optional: co_spawn needs a value it can make empty.
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<R>> {
      F owned = std::move(work);
      co_return std::optional<R>(owned());
    };
    co_return std::move(*co_await run_on<std::optional<R>>(std::move(pool), std::move(task)));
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
