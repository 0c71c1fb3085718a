#include "driver/desktop/observations.hpp"

#include <gtest/gtest.h>

namespace quv::desktop {
namespace {

TreeElement element(std::optional<std::string> name, std::optional<std::string> value = std::nullopt) {
  TreeElement e;
  e.control_type = "Text";
  e.name = std::move(name);
  e.value = std::move(value);
  e.depth = 2;
  return e;
}

TEST(Observations, DisplayOnlyRowsWithATextBecomeEntries) {
  std::vector<TreeElement> walk;
  walk.push_back(element("Hello"));
  walk.push_back(element(std::nullopt));  // no text at all: no entry
  walk.push_back(element("", "typed"));   // the first present text is empty
  TreeElement listed = element("Button");
  listed.index = 0;
  walk.push_back(listed);  // addressable: listed elsewhere
  TreeElement framed = element(std::nullopt);
  framed.help_text = "tip";
  framed.has_rect = true;
  framed.left = 30;
  framed.top = 5;
  framed.right = 10;
  framed.bottom = 25;
  framed.parent_index = 0;
  framed.in_web_content = true;
  walk.push_back(framed);

  const auto entries = build_observation_entries(walk);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (contract::WindowObservation{"Text", 2, "Hello", std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt}));
  EXPECT_EQ(entries[1].label, "");
  EXPECT_EQ(entries[1].value, "typed");
  EXPECT_EQ(entries[2], (contract::WindowObservation{"Text", 2, "tip", std::nullopt,
                                                     contract::ElementFrame{30, 5, 0, 20}, 0, true}));
}

TEST(Observations, ACaptureScaleNeedsEveryDimension) {
  auto scale = capture_scale(100, 50, 200, 25);
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->scale_x, 2.0);
  EXPECT_EQ(scale->scale_y, 0.5);
  for (auto [a, b, c, d] : {std::tuple{0u, 1u, 1u, 1u}, {1u, 0u, 1u, 1u}, {1u, 1u, 0u, 1u}, {1u, 1u, 1u, 0u}}) {
    auto failed = capture_scale(a, b, c, d);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "capture dimensions must be positive");
  }
}

}  // namespace
}  // namespace quv::desktop
