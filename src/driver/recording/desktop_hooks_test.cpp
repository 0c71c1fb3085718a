// What a recorded turn learns of its target from the element token: the
// window, and for a click the point inside it, as the call's own session read
// them.

#include "driver/recording/desktop_hooks.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::recording {
namespace {

struct Handle final : desktop::Element {};

TEST(RecordingTargets, TheTokenNamesTheWindowAndTheClickPointOfTheCallsSession) {
  auto sim = std::make_shared<desktop::testing::SimDesktop>();
  sim->windows.push_back({.id = 100, .title = "App", .pid = 9, .rect = desktop::Rect{50, 20, 450, 320}});
  auto store = std::make_shared<snapshots::SnapshotStore>("t", nullptr);
  std::vector<snapshots::SnapshotRow> rows(5);
  for (auto& r : rows) r.element = std::make_shared<Handle>();
  rows[3].screen_x = 150;
  rows[3].screen_y = 70;
  rows[3].point_valid = true;
  const auto read = store->record_snapshot(9, 100, std::move(rows), std::string("work"), 1.0);
  ASSERT_TRUE(read);
  const std::string token = snapshots::format_element_token(read->number, 3);
  const std::string placeless = snapshots::format_element_token(read->number, 4);

  RecorderPlatform platform = desktop_recorder_platform({.port = [sim] { return sim; },
                                                         .clock = std::make_shared<velmoran::test_support::ManualClock>(),
                                                         .store = [store] { return store; }});
  struct Case {
    std::string token;
    bool click;
    std::optional<std::string_view> session;
    std::optional<std::pair<double, double>> point;
  };
  const Case cases[] = {
      {"3", true, "work", std::pair{100.0, 50.0}},  // the session read the window once
      {token, true, "other", std::pair{100.0, 50.0}},
      {token, false, "work", std::nullopt},         // not a click: the window alone
      {placeless, true, "work", std::nullopt},      // the row's read gave it no place
  };
  for (const auto& c : cases) {
    const auto resolved = platform.recording_target_resolver(
        9, boost::json::parse(R"({"pid":9,"element_token":")" + c.token + "\"}"), c.click, c.session);
    ASSERT_TRUE(resolved) << c.token;
    EXPECT_EQ(resolved->window, 100u) << c.token;
    EXPECT_EQ(resolved->point, c.point) << c.token << " " << c.click;
  }
}

}  // namespace
}  // namespace quv::recording
