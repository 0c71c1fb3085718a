#pragma once

// A private X11 session of its own for one group of tests, started on first
// use and kept for the test process, so their pixels and windows are not
// another group's.

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "driver/desktop/testing/x11_session.hpp"

namespace quv::tools::testing {

inline desktop::testing::X11Session& own_display(const std::string& name, int width, int height) {
  using Sessions = std::map<std::string, std::unique_ptr<desktop::testing::X11Session>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static Sessions* known = nullptr;
  if (known) {
    if (auto at = known->find(name); at != known->end()) return *at->second;
  }
  auto started = desktop::testing::X11Session::start(width, height);
  if (!started) throw std::runtime_error(started.error().full());
  // Made once the first session has started, so it is destroyed (stopping
  // the sessions) before the clocks their stop waits on.
  static Sessions sessions;
  known = &sessions;
  return *(sessions[name] = std::move(*started));
}

}  // namespace quv::tools::testing
