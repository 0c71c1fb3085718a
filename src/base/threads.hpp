#pragma once

// Threads of their own, for the work that must not run on a pool or a loop:
// a script engine or a layout that recurses deeply and may overrun its time
// (a big stack, left to finish alone), work that may hang in another
// process's hands (an accessibility provider), a watcher that blocks for as
// long as what it watches lives, or a stop that must not wait for a busy pool.
// Joinable ones are for an owner that must know the work ended: a runner
// whose stop waits for it, a forwarder that drains before it goes, or one
// piece of work split across the processors.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmoran::threads {

// Starts `entry` on a new detached thread with that name (cut to the
// system's 15 characters) and, when `stack` is not 0, a stack of at least
// that many bytes; the system's error, without running it, when the thread
// cannot be made. Nothing joins it: `entry` owns what it uses.
Result<void> start_detached(std::string name, std::function<void()> entry, std::size_t stack = 0);

// A started thread that its owner waits for: join(), or the handle's end,
// returns once it has ended. Joined or dropped on that thread itself, it is
// left to end alone.
class Joinable {
 public:
  Joinable() = default;
  Joinable(Joinable&& other) noexcept;
  Joinable& operator=(Joinable&& other) noexcept;
  ~Joinable();
  void join();
  // Started and not yet joined.
  [[nodiscard]] bool running() const { return thread_.has_value(); }

 private:
  friend Result<Joinable> start_joinable(std::string, std::function<void()>, std::size_t);
  explicit Joinable(pthread_t thread) : thread_(thread) {}
  std::optional<pthread_t> thread_;
};

// start_detached's thread, to be joined.
Result<Joinable> start_joinable(std::string name, std::function<void()> entry, std::size_t stack = 0);

// Runs `share(0)` to `share(count - 1)` at once, the first on the calling
// thread and each other on a joinable thread named `name`, and returns when
// all have ended. A share whose thread cannot be made runs on the calling
// thread after the first.
void run_shares(const std::string& name, unsigned count, const std::function<void(unsigned)>& share);

// Asks `ready` in a tight loop for up to `limit`; whether it answered true.
// For a hand-off between two threads that usually takes a few microseconds,
// where putting a thread to sleep and waking it costs tens: spin first, then
// block.
bool spin_until(const std::function<bool()>& ready, std::chrono::microseconds limit);

// The processors this process may run on; at least 1.
unsigned processors();

}  // namespace velmoran::threads
