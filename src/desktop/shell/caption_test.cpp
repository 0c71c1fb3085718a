/*
 * Checks the stored text of placement_record for its three states and for numbers that are easily
 * written with an exponent.
 */
#include "desktop/shell/caption.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmoran::desktop::shell {
namespace {

TEST(Caption, PlacementRecordWritesShortestNumbers) {
  using State = ui::WindowBounds::State;
  // The 612.5 takes the shortest-digits path, 1e20f the whole-number path, and the two tiny
  // fractions the one that moves the point.
  const std::pair<ui::WindowBounds, std::string> cases[] = {
      {{State::Windowed, {{120, 80}, {1100, 720}}}, "windowed 120 80 1100 720"},
      {{State::Maximized, {{-8, 0}, {612.5f, 700}}}, "maximized -8 0 612.5 700"},
      {{State::Fullscreen, {{0.1f, 0}, {1e20f, 1}}}, "fullscreen 0.1 0 100000002004087734272 1"},
      {{State::Windowed, {{0.00001f, -0.0000125f}, {1, 1}}}, "windowed 0.00001 -0.0000125 1 1"},
  };
  for (const auto& [bounds, record] : cases) EXPECT_EQ(placement_record(bounds), record);
}

}  // namespace
}  // namespace velmoran::desktop::shell
