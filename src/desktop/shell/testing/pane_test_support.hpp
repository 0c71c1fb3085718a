#pragma once

// What a pane's tests start from: the panes' shared state with no host
// dialled, its desktop.db and config folder in a temporary folder of the
// test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/test_support.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::shell::testing {

class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = services::open_cache(dir() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    shared_->cache = std::make_shared<services::SharedCache>(std::move(*opened));
    shared_->config_dir = dir();
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  services::SharedCache& cache() { return *shared_->cache; }
  SharedState& shared() { return *shared_; }
  // The same as a pane holds it from its construction on.
  [[nodiscard]] const SharedHandle& handle() const { return shared_; }

 private:
  test_support::TempDir dir_;
  SharedHandle shared_ = std::make_shared<SharedState>();
};

}  // namespace velmoran::desktop::shell::testing
