#pragma once

// The simulated Windows-shaped desktop the input tools' tests act on: one
// element tree shared by the windows a test adds, and a snapshot row that
// addresses it by token.

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::input::simulated {

struct SimInputTest : ::testing::Test {
  std::shared_ptr<desktop::testing::SimDesktop> sim = std::make_shared<desktop::testing::SimDesktop>();
  std::shared_ptr<desktop::testing::SimNode> node = std::make_shared<desktop::testing::SimNode>();
  velmoran::async::WorkerPool pool{2};
  DesktopServices services_{sim, std::make_shared<velmoran::test_support::ManualClock>(true)};
  std::shared_ptr<snapshots::SnapshotStore> store = std::make_shared<snapshots::SnapshotStore>("sim", nullptr);
  snapshots::testing::ToolCaller caller;

  InputServices services() {
    return {store, nullptr, [this]() -> DesktopServices& { return services_; }, pool.executor()};
  }
  void add_window(desktop::WindowId id, std::uint32_t pid, std::string class_name) {
    sim->windows.push_back({.id = id, .title = "App", .pid = pid, .class_name = std::move(class_name),
                            .rect = desktop::Rect{0, 0, 800, 600}, .tree = node});
  }
  // A token for the tree's root element, at screen (40,50).
  std::string token(desktop::WindowId window, std::uint32_t pid) {
    auto element = sim->open_tree_reader().value()->window_element(window).value();
    snapshots::SnapshotRow row{snapshots::RowKind::element, element, 40, 50, true};
    auto recorded = store->record_snapshot(pid, window, {snapshots::SnapshotRow{}, row}, std::nullopt, 1.0);
    return snapshots::format_element_token(recorded->number, 1);
  }
};

}  // namespace quv::input::simulated
