// Golden pictures of the shared widgets in a dark and a light theme, at two
// UI scales: buttons, chips, fields, a tooltip, a menu, a modal, a toast and
// an empty list.

#include <gtest/gtest.h>

#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/theme_test_support.hpp"
#include "desktop/widgets/toasts.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "desktop/widgets/widgets_test_support.hpp"
#include "ui/testing/golden.hpp"
#include "ui/view.hpp"
#include "base/test_paths.hpp"

namespace velmoran::desktop::widgets {
namespace {

// Builds one column in which a small label stands above each group of widgets. The menu state is
// passed in by reference, because the menu's handlers keep a reference to it and so it has to
// outlive the elements returned here.
ui::AnyElement gallery(ui::Window& window, MenuNavState& nav) {
  const Theme theme = current_theme();
  auto label = [&](std::string text) { return std::move(ui::div().text_color(theme.fg_2).text_size(spx(11)).child(std::move(text))); };
  auto row = [] { return std::move(ui::div().flex_row().items_center().gap(spx(12))); };

  // Rows add themselves to this state as they are built, so each draw starts from a fresh one.
  // Without the reset the second draw would number its three choices 3 to 5, and the highlight on
  // 1 would meet none of them.
  nav = MenuNavState();
  // Only choices are numbered; the heading and the separator take no index. Row 1 is therefore
  // "carbon", while row 0 is the selected one, so the picture shows both marks on different rows.
  nav.highlighted = 1;
  std::vector<ui::AnyElement> rows;
  rows.emplace_back(menu_heading("Theme"));
  rows.emplace_back(menu_choice(nav, "theme/velmoran-dark", "velmoran-dark", "", true, [](ui::Window&, ui::App&) {}));
  rows.emplace_back(menu_choice(nav, "theme/carbon", "carbon", "a detail that is cut short when the menu is narrow", false,
                                [](ui::Window&, ui::App&) {}));
  rows.emplace_back(menu_separator());
  rows.emplace_back(menu_choice(nav, "theme/midnight", "midnight", "", false, [](ui::Window&, ui::App&) {}));
  ui::Div chip = dropdown_chip("model-chip", "claude-sonnet", theme.fg_1, theme.fg_2, true);
  // With a trigger height of 24 the menu opens 24 + 6 = 30 px below the chip's top, times the UI
  // scale: 37.5 px at 1.25.
  chip.child(menu_popup(nav, MenuAnchor::below_left(24), std::move(rows), [](ui::Window&, ui::App&) {}));

  Toast toast{"remote: the host dropped the connection", std::nullopt, 0, 2, false};
  ToastActions actions;

  ui::Div modal_box;
  modal_box.relative_position().w(spx(360)).h(spx(180)).child(render_modal(
      std::move(ui::div().p(spx(16)).child("Settings")), [](const ui::MouseDown&, ui::Window&, ui::App&) {}));

  ui::Div tooltip;
  tooltip.child(ui::AnyView(window.app().insert_entity(Tooltip{std::make_shared<const std::string>("Copy thread id")})));

  return ui::div()
      .size_full()
      .flex_col()
      .gap(spx(14))
      .p(spx(16))
      .bg(theme.panel)
      .text_color(theme.fg)
      .font_family("Lilex")
      .text_size(spx(13))
      .child(label("buttons"))
      .child(row()
                 .child(icon_button("pin", "pin"))
                 .child(tinted_icon_button("snooze", "moon", theme.warn))
                 .child(icon_button("copy", "check"))
                 .child(icon_label_button("add", "plus", "Add server")))
      .child(label("fields and chips"))
      .child(row()
                 .child(dropdown_field("theme-chip", "Theme", "velmoran-dark", false, false))
                 .child(dropdown_field("bg-chip", "Pattern", "off", true, false))
                 .child(dropdown_chip("effort-chip", "high", theme.fg_2, theme.fg_2, false)))
      .child(label("menu, tooltip"))
      .child(row().items_start().h(spx(150)).child(std::move(chip)).child(std::move(tooltip)))
      .child(label("toast, empty state, modal"))
      .child(row()
                 .items_start()
                 .child(render_toast_card(toast, theme.popup, theme.line, std::move(actions)))
                 .child(ui::div().flex_col().w(spx(220)).h(spx(90)).border(1).border_color(theme.line_soft).child(
                     empty_state("No threads yet", "Start one with New thread.")))
                 .child(std::move(modal_box)));
}

TEST(Gallery, TheWidgetsLookAsTheyDidInTheDarkAndLightThemesAtTwoScales) {
  for (const char* name : {"velmoran-dark", "velmoran-light"}) {
    for (float scale : {1.f, 1.25f}) {
      // Declared before the state and the harness, so it is destroyed after them and the theme
      // holds for as long as they live.
      test::ThemeForTest theme(*load_theme(name, "/nonexistent"));
      set_ui_scale(scale);
      MenuNavState nav;
      test::Harness h([&](ui::Window& w) { return gallery(w, nav); }, {1000, 760});
      // The picture must not depend on how far an animation has run.
      h.window().window().set_animations_enabled(false);
      h.window().draw();
      h.window().draw();  // the menu's rows are laid out once before
      // The file is, for example, "gallery_velmoran-dark_1.25.png".
      const std::string golden = std::string("gallery_") + name + (scale == 1 ? "_1" : "_1.25") + ".png";
      auto matched = ui::testing::compare_with_golden(
          h.window().render_to_image(), std::filesystem::path(::velmoran::test_support::source_dir()) / "tests/fixtures/ui" / golden);
      EXPECT_TRUE(matched) << matched.error().full();
    }
  }
  // The scale is shared by the whole process and the last round leaves it at 1.25, so it is put
  // back for the tests that follow.
  set_ui_scale(1);
}

}  // namespace
}  // namespace velmoran::desktop::widgets
