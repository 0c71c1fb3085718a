/*
 * Lays out a labelled row, a settings button and a small button in a column 200 px wide, then
 * reads the element bounds back to check which of them give way. The wide control must shrink to
 * the space left over, while the label cell and the save button hold their size. It ends by
 * hovering over a button made without a tooltip.
 */
#include "desktop/settings/settings_blocks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "desktop/widgets/scale.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::settings {
namespace {

using namespace std::chrono_literals;

struct Built {
  std::function<ui::AnyElement()> build;
  ui::AnyElement render(ui::Window&, ui::Context<Built>&) { return build(); }
};

// A narrow form: the row's control and the buttons are wider than the room left.
ui::AnyElement narrow_form() {
  return ui::AnyElement(
      ui::div()
          .flex_col()
          .w(ui::px(200))
          .child(labelled_row("Address", ui::AnyElement(ui::div().id("wide").w(ui::px(600)).flex_shrink().min_w(ui::px(0)).h(ui::px(10)))))
          .child(ui::div().id("buttons").flex_row().w(ui::px(40)).child(
              settings_button("save", "Save the settings", {}, {}, {})))
          .child(small_button("plain", "Check")));
}

TEST(SettingsBlocks, LabelsAndButtonsKeepTheirSizeInANarrowForm) {
  // The expected numbers below are plain pixels, so the scale has to be 1 before the window is
  // built.
  widgets::set_ui_scale(1);
  ui::testing::TestAppContext cx({800, 600});
  auto opened = cx.open_window<Built>([](ui::Window&, ui::Context<Built>&) { return Built{narrow_form}; });
  auto& w = opened.window;
  const auto wide = *w.element_bounds("wide");
  EXPECT_FLOAT_EQ(wide.origin.x, 130 + 12) << "the label cell keeps 130 px, then the gap";
  EXPECT_FLOAT_EQ(wide.size.width, 200 - 130 - 12) << "the control gets what is left";

  const auto save = *w.element_bounds("save");
  EXPECT_FLOAT_EQ(save.size.height, 26);
  EXPECT_GT(save.size.width, w.element_bounds("buttons")->size.width) << "it never shrinks";

  w.simulate_mouse_move(w.element_bounds("plain")->center());
  // Lets time pass with the mouse at rest and draws again, so a hover card would have had its
  // chance to appear.
  cx.advance_clock(600ms);
  w.draw();
  EXPECT_FALSE(w.element_bounds("tooltip")) << "no tooltip given, no hover card";
}

}  // namespace
}  // namespace velmoran::desktop::settings
