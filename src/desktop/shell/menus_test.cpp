/*
 * Drives the menu slot, the shared navigation state and the popup's placement with simulated keys
 * and presses on a small root view. The fixture opens a Picker window, changes it through update()
 * or sends it keys, and draws a frame after either, because rows register and bounds are known
 * only once a frame is rendered. The final test needs no window and calls a MenuSlot directly, in
 * the order a press would.
 */
#include "desktop/shell/menus.hpp"
#include "desktop/input/key_bindings.hpp"

#include <gtest/gtest.h>

#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::shell {


namespace {

using widgets::MenuAnchor;

// The root's own action, bound to left and enter, so its count tells how many of those keys a menu
// let through.
struct Other {
  static constexpr std::string_view kName = "test::Other";
};
// The search field's own action, bound to enter and down in the Input context; its count stays 0
// as long as the menu takes those keys first.
struct Submit {
  static constexpr std::string_view kName = "test::Submit";
};

// A root as the desktop's is built: the menu slot, the press guard, the
// menu keys, a trigger with its menu, and, as a test asks, a search field
// in the menu, a modal around the trigger and a trigger near a corner.
struct Picker {
  MenuSlot slot;
  std::size_t rows = 5;
  // The row marked as the current choice, from which the first key move starts.
  std::optional<std::size_t> current;
  std::optional<std::size_t> picked;
  bool search = false;
  bool modal = false;
  ui::Point trigger_at{20, 20};
  // When set, the panel is anchored at this point and no longer below the trigger.
  std::optional<ui::Point> at_point;
  int others = 0, submits = 0;
  ui::FocusHandle focus, field;

  ui::AnyElement render(ui::Window& window, ui::Context<Picker>& cx) {
    // Has to run before any row registers, since it drops the rows this view left from the last
    // frame.
    begin_region_render(widgets::kRootViewKey, slot.open());
    window.set_rem_size(16 * widgets::ui_scale());
    // The handlers hold the view weakly, so they do not keep it alive, and the result of an update
    // is ignored.
    auto self = cx.weak_entity();
    const bool open = slot.open().has_value();
    // Turns a change to the Picker into a handler that also asks for a new frame.
    auto change = [self](auto f) {
      return [self, f](ui::Window&, ui::App& a) {
        (void)a.update(self, [&](Picker& p, ui::Context<Picker>& c) {
          f(p);
          c.notify();
        });
      };
    };
    ui::Div trigger = widgets::dropdown_field("trigger", "Theme", "carbon", false, open);
    trigger.on_click([toggle = change([](Picker& p) {
                        // This runs on the release. If the press has already closed the menu,
                        // open() is empty here, and only the guard in open_menu() keeps the menu
                        // from coming straight back.
                        if (p.slot.open()) p.slot.close();
                        else p.slot.open_menu(ToastHistoryMenu{});
                      })](const ui::MouseUp&, ui::Window& w, ui::App& a) { toggle(w, a); });
    ui::Div holder;
    holder.absolute().left(ui::px(trigger_at.x)).top(ui::px(trigger_at.y)).child(std::move(trigger));
    if (open) {
      auto& nav = menu_nav_state();
      std::vector<ui::AnyElement> children;
      // The field sits among the children but registers no row, so the highlight never lands on
      // it.
      if (search) {
        children.emplace_back(ui::div()
                                  .id("search")
                                  .key_context("Input")
                                  .track_focus(field)
                                  .on_action<Submit>([self](const Submit&, ui::Window&, ui::App& a) {
                                    (void)a.update(self, [](Picker& p, ui::Context<Picker>&) { ++p.submits; });
                                  })
                                  .h(ui::px(26))
                                  .child("search"));
      }
      for (std::size_t i = 0; i < rows; ++i) {
        // The ids read as "theme/0", "theme/1" and so on where the tests look up bounds or click.
        children.emplace_back(widgets::menu_choice(nav, ui::ElementId("theme", std::int64_t(i)), "row " + std::to_string(i),
                                                   "", current == i, change([i](Picker& p) {
                                                     p.slot.close();
                                                     p.picked = i;
                                                   })));
      }
      const MenuAnchor anchor = at_point ? MenuAnchor::at_point(*at_point) : MenuAnchor::below_left(26);
      holder.child(widgets::menu_popup(nav, anchor, std::move(children),
                                       change([](Picker& p) { p.slot.outside_press(); })));
    }
    ui::Div root;
    // The menu context is added only while a menu is open, and Velmoran is there either way, so
    // the root's own bindings still match under a menu. The capturing handler has press_started()
    // clear the old guard before the popup's handler calls outside_press(); in the reverse order
    // the new guard would be wiped at once and the trigger's click would open the menu again.
    root.key_context(open ? "Velmoran menu" : "Velmoran")
        .track_focus(focus)
        .relative_position()
        .size_full()
        .capture_every_mouse_down([self](const ui::MouseDown&, ui::Window&, ui::App& a) {
          (void)a.update(self, [](Picker& p, ui::Context<Picker>&) { p.slot.press_started(); });
        })
        .on_action<Other>([self](const Other&, ui::Window&, ui::App& a) {
          (void)a.update(self, [](Picker& p, ui::Context<Picker>&) { ++p.others; });
        });
    if (open) route_menu_keys(root);
    if (modal) {
      ui::Div card;
      card.id("card").w(ui::px(400)).h(ui::px(300)).relative_position().child(std::move(holder));
      // The check holds in either order of handlers: if the backdrop comes first the menu is still
      // open, and if the popup comes first the menu is in the guard.
      root.child(widgets::render_modal(std::move(card), [self](const ui::MouseDown&, ui::Window&, ui::App& a) {
        (void)a.update(self, [](Picker& p, ui::Context<Picker>& c) {
          // The press that closes a menu closes nothing more.
          if (p.slot.press_is_menus()) return;
          p.modal = false;
          c.notify();
        });
      }));
    } else {
      root.child(std::move(holder));
    }
    return root;
  }
};

class Menus : public ::testing::Test {
 protected:
  void open(ui::Size size = {800, 600}) {
    // A test may open twice, so the old window goes before the context that made it is replaced.
    window_.reset();
    cx_ = std::make_unique<ui::testing::TestAppContext>(size);
    cx_->app().set_asset_source(std::make_unique<widgets::IconAssets>());
    // A binding of the root's own for the arrow keys, below the menu's.
    cx_->app().bind_keys({*ui::KeyBinding::load("left", Other{}, "Velmoran"),
                          *ui::KeyBinding::load("enter", Other{}, "Velmoran"),
                          *ui::KeyBinding::load("enter", Submit{}, "Input"),
                          *ui::KeyBinding::load("down", Submit{}, "Input")});
    // Only the last group of the binding table is bound, after the bindings above, which it has to
    // win over while a menu is open.
    cx_->app().bind_keys(input::build_binding_groups(input::binding_table())->back());
    window_.emplace(cx_->open_window<Picker>([&](ui::Window&, ui::Context<Picker>& c) {
      Picker p{.focus = c.app().focus_handle(), .field = c.app().focus_handle()};
      // Runs before the Picker is handed to the window, so the first frame already has the test's
      // settings.
      setup_(p);
      return p;
    }));
    update([](Picker& p, ui::Window& w) { p.focus.focus(w); });
  }
  template <class F>
  void update(F f) {
    cx_->app().update(window_->root, [&](Picker& p, ui::Context<Picker>& c) {
      f(p, window_->window.window());
      c.notify();
    });
    window_->window.draw();
  }
  const Picker& picker() { return cx_->app().read(window_->root); }
  ui::testing::TestWindow& w() { return window_->window; }
  void keys(std::string_view k) {
    w().simulate_keystrokes(k);
    w().draw();
  }
  // Reads the process-wide state, which outlives a window; a frame without a menu resets it if the
  // frame before had one.
  [[nodiscard]] std::optional<std::size_t> highlighted() const { return menu_nav_state().highlighted; }

  // Read by open(), so a test sets it first and may replace it between two openings.
  std::function<void(Picker&)> setup_ = [](Picker&) {};
  // Declared before window_ so that it is destroyed after it, as members go in reverse order.
  std::unique_ptr<ui::testing::TestAppContext> cx_;
  std::optional<ui::testing::TestAppContext::Opened<Picker>> window_;
};

TEST_F(Menus, UpAndDownWrapFromTheCurrentChoiceAndEnterPicks) {
  setup_ = [](Picker& p) { p.current = 2; };
  open();
  ASSERT_TRUE(w().simulate_click("trigger"));
  w().draw();
  ASSERT_TRUE(picker().slot.open());
  EXPECT_EQ(menu_nav_state().current_row, 2u);
  // With rows 0 to 4 and the current one at 2, down gives 3, two more give 4 and then 0, and up
  // wraps back to 4.
  keys("down");
  EXPECT_EQ(highlighted(), 3u) << "from the current choice";
  keys("down down");
  EXPECT_EQ(highlighted(), 0u) << "past the last row to the first";
  keys("up");
  EXPECT_EQ(highlighted(), 4u);
  EXPECT_NE(w().dump_access_tree().find("menu item \"row 4\" [selected]"), std::string::npos) << w().dump_access_tree();
  keys("enter");
  EXPECT_EQ(picker().picked, 4u);
  EXPECT_FALSE(picker().slot.open());
  // Enter is bound to the root's action too, so 0 shows that the pick was handled and not
  // propagated.
  EXPECT_EQ(picker().others, 0) << "the pick took the key";

  // Without a current choice the first move goes to an end.
  update([](Picker& p, ui::Window&) {
    p.current.reset();
    p.slot.open_menu(ToastHistoryMenu{});
  });
  keys("up");
  EXPECT_EQ(highlighted(), 4u);
  // The frame drawn here without a menu is what makes the next opening a new one: two
  // ToastHistoryMenu values are equal, so closing and opening within one update would keep the
  // highlight.
  update([](Picker& p, ui::Window&) { p.slot.close(); });
  update([](Picker& p, ui::Window&) { p.slot.open_menu(ToastHistoryMenu{}); });
  EXPECT_FALSE(highlighted()) << "another opening starts afresh";
  keys("down");
  EXPECT_EQ(highlighted(), 0u);
}

TEST_F(Menus, AKeyWithNothingToMoveOrPickGoesOn) {
  open();
  keys("enter");
  EXPECT_EQ(picker().others, 1) << "no menu: enter is the root's";
  update([](Picker& p, ui::Window&) { p.slot.open_menu(ToastHistoryMenu{}); });
  keys("left");
  EXPECT_EQ(picker().others, 2) << "no row moves sideways";
  keys("enter");
  EXPECT_EQ(picker().others, 3) << "nothing highlighted to pick";
  EXPECT_TRUE(picker().slot.open());
  // With no rows, down has nowhere to go. It is not bound to the root's action, so only the
  // highlight is checked.
  update([](Picker& p, ui::Window&) { p.rows = 0; });
  keys("down");
  EXPECT_FALSE(highlighted());
}

TEST_F(Menus, TheKeysReachTheMenuFromASearchFieldInIt) {
  setup_ = [](Picker& p) { p.search = true; };
  open();
  update([](Picker& p, ui::Window&) { p.slot.open_menu(ToastHistoryMenu{}); });
  // The field is in the tree only once the menu has been drawn, hence a second update to focus it.
  update([](Picker& p, ui::Window& win) { p.field.focus(win); });
  const auto contexts = w().window().context_stack();
  ASSERT_NE(std::ranges::find(contexts, *ui::KeyContext::parse("Input")), contexts.end());
  // Nothing is current, so the first down goes to row 0 and the second to row 1.
  keys("down down");
  EXPECT_EQ(highlighted(), 1u);
  keys("enter");
  EXPECT_EQ(picker().picked, 1u);
  EXPECT_EQ(picker().submits, 0) << "the field's own bindings come after the menu's";
}

TEST_F(Menus, ThePointerHighlightsARowUntilItLeavesThePanel) {
  open();
  update([](Picker& p, ui::Window&) { p.slot.open_menu(ToastHistoryMenu{}); });
  w().simulate_mouse_move(w().element_bounds("theme/2")->center());
  w().draw();
  EXPECT_EQ(highlighted(), 2u);
  w().simulate_mouse_move({700, 500});
  w().draw();
  EXPECT_FALSE(highlighted()) << "leaving the panel drops the pointer's highlight";
  // Into the panel's padding, where no row is, then a key, then out.
  const auto menu = *w().element_bounds("menu");
  w().simulate_mouse_move({menu.left() + 20, menu.top() + 2});
  // The pointer's highlight is gone, so down starts from nothing and lands on the first row.
  keys("down");
  EXPECT_EQ(highlighted(), 0u);
  w().simulate_mouse_move({700, 500});
  w().draw();
  EXPECT_EQ(highlighted(), 0u) << "a highlight the keys made stays";
}

TEST_F(Menus, APressOutsideOnTheTriggerClosesTheMenuWithoutOpeningItAgain) {
  open();
  ASSERT_TRUE(w().simulate_click("trigger"));
  w().draw();
  ASSERT_TRUE(picker().slot.open());
  // One click in two steps: the press clears the old guard, closes the menu and guards it, then
  // the release reaches the trigger, whose open_menu() is refused.
  ASSERT_TRUE(w().simulate_click("trigger"));
  w().draw();
  EXPECT_FALSE(picker().slot.open());
  EXPECT_TRUE(picker().slot.press_is_menus()) << "the guard lasts until the next press";
  // A frame between the press and the release changes nothing.
  const auto at = w().element_bounds("trigger")->center();
  ASSERT_TRUE(w().simulate_click("trigger"));
  w().draw();
  EXPECT_TRUE(picker().slot.open()) << "the next press opens it";
  // The press closes the menu away from the trigger, a frame is drawn, and the release lands on
  // the trigger; the menu has to stay closed.
  w().simulate_mouse_down({700, 500});
  w().draw();
  w().simulate_mouse_up(at);
  EXPECT_FALSE(picker().slot.open());
}

TEST_F(Menus, APressThatClosesAMenuOverTheBackdropKeepsTheModal) {
  setup_ = [](Picker& p) { p.modal = true; };
  open();
  ASSERT_TRUE(w().simulate_click("trigger"));
  w().draw();
  ASSERT_TRUE(picker().slot.open());
  // This point is on the backdrop, off the card and the menu's panel, so both handlers have a say
  // in the press.
  w().simulate_mouse_down({10, 10});
  w().draw();
  w().simulate_mouse_up({10, 10});
  w().draw();
  EXPECT_FALSE(picker().slot.open());
  EXPECT_TRUE(picker().modal) << "that click closed the menu, not the modal";
  // This press clears the guard and finds no menu open, so press_is_menus() is false and the
  // backdrop closes the modal.
  w().simulate_mouse_down({10, 10});
  w().simulate_mouse_up({10, 10});
  EXPECT_FALSE(picker().modal);
}

TEST_F(Menus, ThePanelIsPlacedByItsAnchorAndKeptInsideTheWindow) {
  for (float scale : {1.f, 2.f}) {
    widgets::set_ui_scale(scale);
    const float s = scale;
    // Below a trigger near the window's foot: the space under it, never below 60 px.
    setup_ = [](Picker& p) {
      p.rows = 30;
      p.trigger_at = {100, 500};
    };
    open({800, 600});
    ASSERT_TRUE(w().simulate_click("trigger"));
    w().draw();
    auto menu = *w().element_bounds("menu");
    const auto trigger = *w().element_bounds("trigger");
    // With the trigger's top at 500, scale 1 puts the panel at 532 and leaves 600 - 532 - 8 = 60
    // px. Scale 2 puts it at 564 and leaves 20 px, so the minimum of 120 applies.
    const float below = trigger.top() + (26 + 6) * s;
    const float expected = std::max(60 * s, 600 - below - 8 * s);
    EXPECT_FLOAT_EQ(menu.size.height, std::min(expected, 400 * s)) << s;
    // At scale 2 a panel 120 px high from 564 would end at 684, so it has to move up to pass.
    EXPECT_LE(menu.bottom(), 600 - 8 * s + 0.01f) << "kept 8 px inside";
    EXPECT_FLOAT_EQ(menu.left(), trigger.left());

    // Far down the last row, and it is scrolled into view.
    keys("up");
    w().draw();
    menu = *w().element_bounds("menu");
    const auto last = *w().element_bounds("theme/29");
    EXPECT_LE(last.bottom(), menu.bottom());
    EXPECT_GE(last.top(), menu.top());

    // A panel at a point near the right edge moves left to stay inside.
    setup_ = [](Picker& p) { p.at_point = ui::Point{790, 100}; };
    open({800, 600});
    update([](Picker& p, ui::Window&) { p.slot.open_menu(ToastHistoryMenu{}); });
    menu = *w().element_bounds("menu");
    // The right edge lands at 792 at scale 1 and at 784 at scale 2, while the top needs no move.
    EXPECT_FLOAT_EQ(menu.right(), 800 - 8 * s) << s;
    EXPECT_FLOAT_EQ(menu.top(), 100);
    EXPECT_LE(menu.size.width, 520 * s);
  }
  // The scale is shared by the whole process, so it goes back to 1 for the tests that follow.
  widgets::set_ui_scale(1);
}


// A long menu draws the rows in sight only; the rest stay in the access
// tree, the keys scroll to them, and once in sight they take the pointer.
TEST_F(Menus, RowsScrolledOutOfSightAreReadAndReachedAndTakeThePointerInSight) {
  setup_ = [](Picker& p) { p.rows = 300; };
  open({800, 600});
  ASSERT_TRUE(w().simulate_click("trigger"));
  w().draw();
  ASSERT_TRUE(picker().slot.open());
  EXPECT_NE(w().dump_access_tree().find("menu item \"row 250\" [offscreen]"), std::string::npos)
      << w().dump_access_tree();

  // Up from nothing: the last row, scrolled into the panel.
  keys("up");
  EXPECT_EQ(highlighted(), 299u);
  w().draw();
  const auto menu = *w().element_bounds("menu");
  const auto last = *w().element_bounds("theme/299");
  EXPECT_GE(last.top(), menu.top());
  EXPECT_LE(last.bottom(), menu.bottom());
  // The newline right after the mark rules out an offscreen mark behind it.
  EXPECT_NE(w().dump_access_tree().find("menu item \"row 299\" [selected]\n"), std::string::npos)
      << w().dump_access_tree();

  // The pointer highlights a row that came into sight, and a click picks it.
  w().simulate_mouse_move(w().element_bounds("theme/295")->center());
  w().draw();
  EXPECT_EQ(highlighted(), 295u);
  ASSERT_TRUE(w().simulate_click("theme/296"));
  w().draw();
  EXPECT_EQ(picker().picked, 296u);
  EXPECT_FALSE(picker().slot.open());
}

// A menu gives the focus back by its kind, however it closes: on its own, by
// a press outside, or giving way to another menu.
TEST(MenuSlot, ClosingMovesTheFocusByTheMenusKind) {
  struct Case {
    std::string name;
    OpenMenu menu;
    MenuCloseFocus want;
  };
  // The model picker is listed twice because its answer depends on all_models; the other kinds
  // answer by type alone.
  const std::vector<Case> cases{
      {"every model, with its search", ModelPickerMenu{true}, MenuCloseFocus::composer},
      {"the presets page", ModelPickerMenu{false}, MenuCloseFocus::stays},
      {"the base picker", BaseMenu{}, MenuCloseFocus::composer},
      {"the new thread's project", TargetMenu{}, MenuCloseFocus::composer},
      {"a project group's menu", GroupMenu{"k"}, MenuCloseFocus::root_later},
      {"the workspace menu", WorkspaceMenu{}, MenuCloseFocus::stays},
      {"the toast history", ToastHistoryMenu{}, MenuCloseFocus::stays},
  };
  for (const auto& c : cases) EXPECT_EQ(close_focus(c.menu), c.want) << c.name;

  MenuSlot slot;
  std::vector<MenuCloseFocus> moves;
  // Records the moves asked for; a menu whose focus stays adds no entry.
  slot.on_close([&](MenuCloseFocus to) { moves.push_back(to); });
  ASSERT_TRUE(slot.open_menu(BaseMenu{}));
  // Replacing the base picker closes it, which reports the composer once; the group menu reports
  // only when it closes itself.
  ASSERT_TRUE(slot.open_menu(GroupMenu{"k"}));
  EXPECT_EQ(moves, std::vector{MenuCloseFocus::composer}) << "given way to another";
  slot.outside_press();
  EXPECT_EQ(moves, (std::vector{MenuCloseFocus::composer, MenuCloseFocus::root_later}));
  EXPECT_FALSE(slot.open_menu(ToastHistoryMenu{})) << "the press that closed a menu opens none";
  slot.press_started();
  ASSERT_TRUE(slot.open_menu(ToastHistoryMenu{}));
  // The toast history adds no move, the target menu adds the composer, and the second close()
  // finds nothing to report, so the list ends at three.
  ASSERT_TRUE(slot.close());
  ASSERT_TRUE(slot.open_menu(TargetMenu{}));
  EXPECT_TRUE(slot.close());
  EXPECT_FALSE(slot.close());
  EXPECT_EQ(moves, (std::vector{MenuCloseFocus::composer, MenuCloseFocus::root_later, MenuCloseFocus::composer}));

  // A right press opens context menus only: the one it opens replaces the one it closed.
  slot.press_started(true);
  ASSERT_TRUE(slot.open_menu(ToastHistoryMenu{}));
  // After a right press this closes the menu without setting the guard, so the thread menu can
  // open within the same press.
  slot.outside_press();
  EXPECT_TRUE(slot.open_menu(ThreadMenu{"h", "t", 1, 2}));
}

}  // namespace
}  // namespace velmoran::desktop::shell
