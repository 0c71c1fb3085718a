#pragma once

// How a tool that calls other tools reaches the registry it is part of: a
// weak reference the runtime build fills once the registry exists. Tools
// made before that (or living after the runtime) find nothing.

#include <memory>
#include <mutex>

#include "driver/engine/runtime.hpp"

namespace quv::engine {

class ToolRegistrySlot {
 public:
  void fill(const std::shared_ptr<SessionRuntime>& runtime) {
    std::lock_guard lock(mutex_);
    runtime_ = runtime;
  }
  // The runtime whose registry holds the tool, kept alive by the caller for
  // the length of its call; none before the fill or after the runtime went.
  [[nodiscard]] std::shared_ptr<SessionRuntime> upgrade() const {
    std::lock_guard lock(mutex_);
    return runtime_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<SessionRuntime> runtime_;
};

}  // namespace quv::engine
