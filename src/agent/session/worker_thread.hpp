#pragma once

// The codemode tool's worker: one operating-system thread of its own, named
// "codemode" with an 8 MiB stack (scripts recurse deeply), a stop flag the
// worker reads through a callback, and the worker's result or fault handed
// to whoever joins it.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace velmoran::agent::session {

inline constexpr std::size_t kCodemodeStack = 8 * 1024 * 1024;

namespace detail {
// Starts `entry` on a new thread with that name and stack size; the
// system's error when the thread cannot be made.
Result<unsigned long> start_named_thread(const char* name, std::size_t stack, std::function<void()> entry);
void join_thread(unsigned long thread);
// Lets a started thread end on its own: nothing will join it.
void detach_thread(unsigned long thread);
}  // namespace detail

template <class R>
class WorkerThread {
 public:
  using Stopped = std::function<bool()>;

  static Result<std::unique_ptr<WorkerThread>> start(std::function<R(Stopped)> worker) {
    std::unique_ptr<WorkerThread> self(new WorkerThread());
    auto* raw = self.get();
    auto started = detail::start_named_thread("codemode", kCodemodeStack, [raw, worker = std::move(worker)] {
      // Nothing escapes the thread: a fault is kept for the joiner.
      try {
        raw->result_.emplace(worker([raw] { return raw->stop_.load(); }));
      } catch (const std::exception& fault) {
        raw->fault_ = fault.what();
      } catch (...) {
        raw->fault_ = "no message";
      }
    });
    if (!started) return std::unexpected(started.error());
    self->thread_ = *started;
    return self;
  }
  ~WorkerThread() {
    if (thread_) {
      stop();
      detail::join_thread(*thread_);
    }
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void stop() { stop_.store(true); }
  // Waits for the worker; its result, or its fault as the error.
  Result<R> join() {
    detail::join_thread(*thread_);
    thread_.reset();
    if (!result_) return fail("the codemode worker failed: " + fault_);
    return std::move(*result_);
  }

 private:
  WorkerThread() = default;
  std::atomic<bool> stop_{false};
  std::optional<unsigned long> thread_;
  std::optional<R> result_;
  std::string fault_;
};

}  // namespace velmoran::agent::session
