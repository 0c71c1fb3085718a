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
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<desktop::testing::X11Session>> sessions;
  std::lock_guard lock(mutex);
  auto& session = sessions[name];
  if (!session) {
    auto started = desktop::testing::X11Session::start(width, height);
    if (!started) throw std::runtime_error(started.error().full());
    session = std::move(*started);
  }
  return *session;
}

}  // namespace quv::tools::testing
