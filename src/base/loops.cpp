#include "base/loops.hpp"

#include <boost/asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>

namespace velmoran::async {

LoopPool::LoopPool(std::size_t count, std::string name) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  try {
    for (auto& loop : loops_) {
      threads_.emplace_back([&io = *loop, name = name.substr(0, 15)] {
        if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
        io.run();
      });
    }
  } catch (...) {
    // A thread the system refused: the ones started end before the pool goes.
    stop();
    throw;
  }
}

LoopPool::~LoopPool() { shutdown(); }

boost::asio::any_io_executor LoopPool::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

// Both may run more than once: a stopped loop stops at once, and a shut-down
// one has nothing left to destroy.
void LoopPool::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void LoopPool::shutdown() {
  stop();
  for (auto& loop : loops_) loop->shutdown();
}

struct WorkerPool::State {
  explicit State(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_shared<State>(std::max<std::size_t>(threads, 1))) {}

WorkerPool::~WorkerPool() {
  state_->pool.stop();
  // The pool joins its threads when it goes: that waits here, not in the
  // owner's destructor.
  std::thread([state = std::move(state_)] { state->pool.join(); }).detach();
}

boost::asio::any_io_executor WorkerPool::executor() const { return state_->pool.get_executor(); }

}  // namespace velmoran::async
