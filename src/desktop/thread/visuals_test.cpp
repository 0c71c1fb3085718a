/*
 * Walks one source through its life in VisualsState: no look, a first look, a recorded render,
 * then a changed theme, checking the queue and the returned image at each stage.
 */
#include "desktop/thread/visuals.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmoran::desktop::thread {
namespace {

TEST(Composer, VisualsAreQueuedPerLookAndKeepTheirLastImage) {
  VisualsState state;
  EXPECT_EQ(visual_image(state, "<b>x</b>"), nullptr);
  EXPECT_TRUE(state.pending.empty());  // no look yet
  widgets::Theme theme = widgets::current_theme();
  state.look = visual_look(theme, "Prose", "Code", 1);
  EXPECT_EQ(visual_image(state, "<b>x</b>"), nullptr);
  EXPECT_EQ(visual_image(state, "<b>x</b>"), nullptr);
  EXPECT_EQ(state.pending.size(), 2u);  // once per frame until the renderer records it
  state.pending.clear();
  // Plays the renderer's part by hand: with the current look recorded as asked, the next lookup
  // queues nothing.
  state.asked["<b>x</b>"] = *state.look;
  state.images["<b>x</b>"] = ui::visual::Visual{nullptr, 2};
  EXPECT_NE(visual_image(state, "<b>x</b>"), nullptr);
  EXPECT_TRUE(state.pending.empty());
  // Flips the lowest bit of one channel; accent is not among the colours visual_params passes on,
  // yet the source is queued again.
  theme.accent.r ^= 1;
  state.look = visual_look(theme, "Prose", "Code", 1);
  EXPECT_NE(visual_image(state, "<b>x</b>"), nullptr);  // the old image stays while it renders again
  EXPECT_EQ(state.pending.size(), 1u);
  VisualLook nan_scale = *state.look;
  nan_scale.scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(looks_equal(nan_scale, nan_scale));
  const auto params = visual_params(*state.look);
  EXPECT_EQ(params.theme.accent_ink, theme.accent_ink);
  EXPECT_EQ(params.code_font, "Code");
}

}  // namespace
}  // namespace velmoran::desktop::thread
