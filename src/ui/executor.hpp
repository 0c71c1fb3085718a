#pragma once

// Foreground (UI thread) and background executors, their tasks and timers.
// Every wait reads an injectable clock, so tests step time instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/time.hpp"

namespace velmoran::ui {

using Runnable = std::move_only_function<void()>;
using TimePoint = time::Clock::Instant;
using Duration = time::Clock::Duration;

// Where runnables go: the platform's event loop for the UI thread, a pool for
// the rest. Every method is safe to call from any thread.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void dispatch_on_main(Runnable r) = 0;
  virtual void dispatch_after(Duration delay, Runnable r) = 0;  // on the UI thread
  virtual void dispatch_background(Runnable r) = 0;
  [[nodiscard]] virtual time::Clock& clock() const = 0;
};

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
  std::mutex mutex;
  std::optional<Stored<T>> value;
  bool finished = false;
  bool aborted = false;
  Runnable on_finish;  // runs once, where the task finished
  std::function<void()> abort_upstream;
  std::condition_variable finished_cv;

  void finish(Stored<T> v) {
    Runnable next;
    {
      std::lock_guard lock(mutex);
      if (aborted || finished) return;
      value = std::move(v);
      finished = true;
      next = std::move(on_finish);
    }
    finished_cv.notify_all();
    if (next) next();
  }
  [[nodiscard]] bool is_aborted() {
    std::lock_guard lock(mutex);
    return aborted;
  }
};

template <class F, class T>
auto invoke_with(F& f, std::optional<Stored<T>>& value) {
  if constexpr (std::is_void_v<T>) {
    return f();
  } else {
    return f(std::move(*value));
  }
}

// A task's state and the runnable that does its work, unless aborted first.
template <class F>
auto task_runnable(F f) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<TaskState<R>>();
  Runnable run = [state, f = std::move(f)]() mutable {
    if (state->is_aborted()) return;
    if constexpr (std::is_void_v<R>) {
      f();
      state->finish({});
    } else {
      state->finish(f());
    }
  };
  return std::pair{state, std::move(run)};
}

}  // namespace detail

class ForegroundExecutor;

// A unit of work whose result arrives later. Dropping a task that was not
// detached aborts it: its result and every continuation are dropped.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort_unless_detached();
      state_ = std::move(other.state_);
      detached_ = other.detached_;
    }
    return *this;
  }
  ~Task() { abort_unless_detached(); }

  void detach() { detached_ = true; }
  void abort() {
    if (!state_) return;
    std::function<void()> upstream;
    {
      std::lock_guard lock(state_->mutex);
      state_->aborted = true;
      state_->on_finish = nullptr;
      upstream = std::move(state_->abort_upstream);
    }
    if (upstream) upstream();
  }
  [[nodiscard]] bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  // Blocks until the task finishes or the steady clock reaches the
  // deadline; whether it finished. For a frame that may wait a little for
  // background work (on the real clock: the frame's own time is real).
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->finished_cv.wait_until(lock, deadline, [&] { return state_->finished || state_->aborted; });
    return state_->finished;
  }
  // The result, once finished.
  [[nodiscard]] const detail::Stored<T>* result() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->finished ? &*state_->value : nullptr;
  }

  // Runs f with the result on the UI thread once this task finishes.
  template <class F>
  auto then(ForegroundExecutor& fg, F f) &&;

 private:
  void abort_unless_detached() {
    if (state_ && !detached_) abort();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  bool detached_ = false;

  template <class U>
  friend class Task;
};

class ForegroundExecutor {
 public:
  explicit ForegroundExecutor(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  template <class F>
  auto spawn(F f) -> Task<std::invoke_result_t<F&>> {
    auto [state, run] = detail::task_runnable(std::move(f));
    post(std::move(run));
    return Task<std::invoke_result_t<F&>>(state);
  }

  // A task that finishes after the delay.
  Task<void> timer(Duration delay);

  [[nodiscard]] TimePoint now() const { return dispatcher_.clock().now(); }
  [[nodiscard]] Dispatcher& dispatcher() const { return dispatcher_; }

  // Called around every runnable the UI thread runs, for the frame journal.
  void set_run_observer(std::function<void(TimePoint, TimePoint)> observer) { observer_ = std::move(observer); }

  void post(Runnable r);
  void post_after(Duration delay, Runnable r);

 private:
  Runnable timed(Runnable r);

  Dispatcher& dispatcher_;
  std::function<void(TimePoint, TimePoint)> observer_;
};

class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  template <class F>
  auto spawn(F f) -> Task<std::invoke_result_t<F&>> {
    auto [state, run] = detail::task_runnable(std::move(f));
    dispatcher_.dispatch_background(std::move(run));
    return Task<std::invoke_result_t<F&>>(state);
  }

 private:
  Dispatcher& dispatcher_;
};

template <class T>
template <class F>
auto Task<T>::then(ForegroundExecutor& fg, F f) && {
  using U = decltype(detail::invoke_with<F, T>(f, std::declval<std::optional<detail::Stored<T>>&>()));
  auto next = std::make_shared<detail::TaskState<U>>();
  auto source = state_;
  detached_ = true;  // the continuation now owns the source
  next->abort_upstream = [source] {
    std::lock_guard lock(source->mutex);
    source->aborted = true;
    source->on_finish = nullptr;
  };
  Runnable hop = [&fg, source, next, f = std::move(f)]() mutable {
    fg.post([source, next, f = std::move(f)]() mutable {
      if (next->is_aborted()) return;
      if constexpr (std::is_void_v<U>) {
        detail::invoke_with<F, T>(f, source->value);
        next->finish({});
      } else {
        next->finish(detail::invoke_with<F, T>(f, source->value));
      }
    });
  };
  bool run_now = false;
  {
    std::lock_guard lock(source->mutex);
    if (source->finished) run_now = true;
    else source->on_finish = std::move(hop);
  }
  if (run_now) hop();
  return Task<U>(next);
}

using Timer = Task<void>;

}  // namespace velmoran::ui
