#pragma once

// Event loops of one thread each. What runs on one loop needs no strand and
// its wake-ups never cross threads, so a connection given a loop reads,
// answers and writes without handing anything to another thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::async {

class LoopPool {
 public:
  // Starts `count` loops (at least one), each on its own thread, named
  // `name` (cut to the system's 15 characters) when one is given.
  explicit LoopPool(std::size_t count, std::string name = {});
  // Shuts the loops down if shutdown() has not.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The loop for the next comer, each in turn.
  boost::asio::any_io_executor next();

  // Ends every loop and waits for its thread; what still waits on them stays.
  void stop();
  // Stops, then destroys what still waits on the loops. Call it while what
  // that work may hold (other contexts, the work of other threads) is still
  // there. The loops stay allocated until the pool goes, so objects of theirs
  // that other contexts hold can still be destroyed after.
  void shutdown();

 private:
  // An io_context whose queued work can be destroyed before it is freed.
  struct Loop : boost::asio::io_context {
    Loop() : io_context(1) {}
    using io_context::shutdown;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// Threads for blocking work of one kind, kept apart from the runtime's
// blocking pool so that slow work of that kind never holds the threads
// others need. Dropping it does not wait for work under way, which ends on
// its own; work not yet started is dropped.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmoran::async
