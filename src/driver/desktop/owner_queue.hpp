#pragma once

// The work queue of a thread that owns a display connection (a clipboard's
// owner): callers hand it commands and wait for their answers; the thread
// wakes on an eventfd, runs what is queued, and when it ends runs what is
// left, so nobody waits forever on a command that came in with the stop.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "base/result.hpp"

namespace quv::desktop {

class OwnerQueue {
 public:
  OwnerQueue();
  ~OwnerQueue();
  OwnerQueue(const OwnerQueue&) = delete;
  OwnerQueue& operator=(const OwnerQueue&) = delete;

  // The descriptor the thread polls for new commands; -1 when it could not be made.
  [[nodiscard]] int wake_fd() const { return wake_; }

  // Runs `work` on the owning thread and waits for its answer.
  template <class T>
  velmoran::Result<T> run(std::function<velmoran::Result<T>()> work) {
    auto promise = std::make_shared<std::promise<velmoran::Result<T>>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_ || stopping_) return velmoran::fail("the clipboard owner is not running");
      commands_.emplace_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    return answer.get();
  }

  // On the owning thread: the commands queued so far, and whether a stop was asked.
  std::pair<std::deque<std::function<void()>>, bool> take();
  // On the owning thread: clears the wake-up after a poll saw it.
  void drain_wake();
  // Asks the owning thread to end.
  void request_stop();
  // On the owning thread, as it ends: refuses new commands and runs the queued ones.
  void end();

 private:
  void wake();
  int wake_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  bool ended_ = false;
};

}  // namespace quv::desktop
