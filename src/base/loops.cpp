#include "base/loops.hpp"

#include <algorithm>

namespace velmoran::async {

LoopPool::LoopPool(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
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

}  // namespace velmoran::async
