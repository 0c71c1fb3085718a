/*
 * Drives the UI through simulated windows and checks where input ends up. Most tests share one
 * pattern: small views append to a log from their handlers, the test sends keys, pointer moves or
 * input method calls, and the log's order is compared with the expected route. Handlers and
 * positions come from the last drawn frame, so a test that changes state draws again before it
 * relies on the new output. The last tests go through a real text field and check that its byte
 * offsets, the input method's UTF-16 offsets and the painted positions agree.
 */
#include <gtest/gtest.h>

#include "ui/anchored.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/testing/text_field.hpp"
#include "ui/text/segment.hpp"
#include "ui/text/utf16.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::ui {
namespace {

using testing::TestAppContext;
using Log = std::vector<std::string>;

// ---- keys, actions and the focus path ----

struct Newline {
  static constexpr std::string_view kName = "input::Newline";
};
struct Copy {
  static constexpr std::string_view kName = "input::Copy";
};
struct Continue {
  static constexpr std::string_view kName = "onboarding::Continue";
};
struct MenuUp {
  static constexpr std::string_view kName = "menu::Up";
};
// Two keys bind this one type and differ only in the flag, so the tests can see that a binding's
// data reaches the handler.
struct Move {
  static constexpr std::string_view kName = "input::Move";
  bool extend = false;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Peek {
  static constexpr std::string_view kName = "input::Peek";
};
struct Toggle {
  static constexpr std::string_view kName = "velmoran::Toggle";
};

// Each call adds one group, and later calls count as later bindings, so the order of calls matters
// to the tests. The assertion returns from this helper only: on a binding that does not load,
// nothing of the group is bound and the test goes on.
void bind(App& app, std::vector<std::tuple<const char*, Action, const char*>> table) {
  std::vector<KeyBinding> group;
  for (auto& [keys, action, context] : table) {
    auto b = KeyBinding::load(keys, action, context);
    ASSERT_TRUE(b) << keys;
    group.push_back(std::move(*b));
  }
  app.bind_keys(std::move(group));
}

// A root "Velmoran", a menu around an "Input" when open, each with handlers that log.
struct Shell {
  // The view under test for key dispatch. Its handlers are rebuilt on each render and copy the
  // flags they need, so a changed flag has no effect until the view is notified and drawn again.
  FocusHandle root_focus, input_focus;
  Log* log;
  bool menu_open = false;
  bool input_passes_copy = false;

  AnyElement render(Window&, Context<Shell>&) {
    // Captures the log pointer by value, because the handlers that copy this lambda outlive the
    // render call.
    auto note = [log = log](std::string what) { log->push_back(std::move(what)); };
    AnyElement input = div()
                           .id("input")
                           .key_context("Input")
                           .track_focus(input_focus)
                           .w(px(100))
                           .h(px(20))
                           .on_action<Newline>([note](const Newline&, Window&, App&) { note("input newline"); })
                           .on_action<Move>([note](const Move& m, Window&, App&) { note(m.extend ? "input select" : "input move"); })
                           .on_action<Copy>([note, pass = input_passes_copy](const Copy&, Window& w, App&) {
                             // Handling an action in the bubble phase ends its journey unless the
                             // handler asks for it to go on. This one asks only when the flag was
                             // set at render, while the one for Peek always does.
                             note("input copy");
                             if (pass) w.propagate();
                           })
                           .on_action<Peek>([note](const Peek&, Window& w, App&) {
                             note("input peek");
                             w.propagate();
                           });
    Div middle;
    middle.id("middle").child(std::move(input));
    // The context sits between the root's and the input's, so with the menu open the stack reads
    // Velmoran, menu, Input. When closed, this element adds no context at all.
    if (menu_open) middle.key_context("menu");
    return div()
        .id("root")
        .key_context("Velmoran")
        .track_focus(root_focus)
        .size_full()
        .capture_action<Copy>([note](const Copy&, Window&, App&) { note("root capture copy"); })
        .on_action<Copy>([note](const Copy&, Window&, App&) { note("root copy"); })
        .on_action<Continue>([note](const Continue&, Window&, App&) { note("root continue"); })
        .on_action<MenuUp>([note](const MenuUp&, Window&, App&) { note("root menu up"); })
        .on_action<Toggle>([note](const Toggle&, Window&, App&) { note("root toggle"); })
        .child(std::move(middle))
        .child(div()
                   .id("button")
                   .w(px(20))
                   .h(px(20))
                   // Keeps the focus where it is: the root would take it.
                   .on_mouse_down(MouseButton::Left, [](const MouseDown&, Window& w, App&) { w.prevent_default(); })
                   .on_click([](const MouseUp&, Window& w, App&) {
                     w.dispatch_action(Copy{});  // raised from code, along the focus path
                   }));
  }
};

TEST(KeyDispatch, TheDeepestBindingWinsThenTheLatestAndHandlersPassActionsOn) {
  TestAppContext cx;
  App& app = cx.app();
  // The groups overlap on purpose. The key "enter" is bound in Input first and in Velmoran later,
  // so the input can only win by depth. The key "up" is bound at the input's depth by both the
  // first and the last group, so there only the order of binding decides.
  bind(app, {{"enter", Newline{}, "Input"},
             {"secondary-c", Copy{}, "Input"},
             {"up", Move{false}, "Input"},
             {"shift-up", Move{true}, "Input"},
             {"t", Peek{}, "Input"}});
  bind(app, {{"enter", Continue{}, "Velmoran"},
             {"secondary-c", Copy{}, "Velmoran"},
             {"t", Toggle{}, "Velmoran"}});
  bind(app, {{"up", MenuUp{}, "menu > Input"}});
  std::vector<std::string> observed;
  auto observer = app.observe_keystrokes([&](const KeystrokeEvent& e, Window&, App&) {
    std::string line = "key " + e.keystroke.text() + " ctx=";
    // Contexts are listed from the outermost in, and the arrow appears only when the keystroke
    // resolved to an action, as in "key enter ctx=[Velmoran][Input] -> input::Newline".
    for (const auto& c : e.context_stack) line += "[" + c.text() + "]";
    if (e.action) line += " -> " + std::string(e.action->name());
    observed.push_back(line);
  });

  Log log;
  auto opened = cx.open_window<Shell>([&](Window&, Context<Shell>& c) {
    return Shell{c.app().focus_handle(), c.app().focus_handle(), &log};
  });
  auto& w = opened.window;
  auto run = [&](const char* keys) {
    log.clear();
    w.simulate_keystrokes(keys);
    return log;
  };
  // Notifying marks the view for rendering and the draw puts its new handlers in place; without
  // both, the next keystroke would meet the old ones.
  auto set = [&](auto f) {
    app.update(opened.root, [&](Shell& s, Context<Shell>& c) {
      f(s);
      c.notify();
    });
    w.draw();
  };

  // Nothing focused: the root element's contexts.
  EXPECT_EQ(run("enter"), (Log{"root continue"}));
  ASSERT_TRUE(w.simulate_click("input"));
  const FocusHandle input = app.read(opened.root).input_focus;
  EXPECT_TRUE(input.is_focused(w.window()));
  EXPECT_TRUE(app.read(opened.root).root_focus.contains_focused(w.window()));
  // Velmoran and Input; the element between them has no context while the menu is closed.
  EXPECT_EQ(w.window().context_stack().size(), 2u);

  // In the input its own binding beats the root's.
  EXPECT_EQ(run("enter"), (Log{"input newline"}));
  EXPECT_EQ(run("up"), (Log{"input move"}));
  // Capture handlers see the action on the way in; the input takes it.
  EXPECT_EQ(run("secondary-c"), (Log{"root capture copy", "input copy"}));
  // Passed on, the same action reaches the root's handler.
  set([](Shell& s) { s.input_passes_copy = true; });
  EXPECT_EQ(run("secondary-c"), (Log{"root capture copy", "input copy", "root copy"}));
  // Passed on by every handler, the keystroke's next binding gets its turn.
  EXPECT_EQ(run("t"), (Log{"input peek", "root toggle"}));

  // An action raised by a click goes along the focus path like a bound one.
  log.clear();
  // The flag set above still holds, so the input passes the action on and the root's handler logs
  // as well. The button lies outside the input, yet the input's handler runs, because the route
  // follows the focus and not the pointer.
  ASSERT_TRUE(w.simulate_click("button"));
  EXPECT_EQ(log, (Log{"root capture copy", "input copy", "root copy"}));
  // Holds because the button's mouse-down handler prevents the default, which would have moved the
  // focus to the root.
  EXPECT_TRUE(input.is_focused(w.window()));

  // A menu around the input: its binding matches as deep, and came later.
  set([](Shell& s) { s.menu_open = true; });
  // Neither the input nor the menu element handles MenuUp, so it bubbles to the root. The next
  // check shows that the menu takes over only the key it binds: "shift-up" still belongs to the
  // input.
  EXPECT_EQ(run("up"), (Log{"root menu up"}));
  EXPECT_EQ(run("shift-up"), (Log{"input select"}));

  // Back at the root, outside any input.
  app.read(opened.root).root_focus.focus(w.window());
  w.draw();
  EXPECT_EQ(run("enter"), (Log{"root continue"}));
  // Both bindings of "up" need an Input context, and the stack now holds just Velmoran, so nothing
  // runs.
  EXPECT_EQ(run("up"), Log{});

  ASSERT_GE(observed.size(), 3u);
  // Entry 0 is the "enter" sent before anything had focus, and entry 1 the first one sent to the
  // input. The button's click raised an action without a keystroke, so it left no entry. The last
  // two are the keys sent after focus returned to the root; an unbound key is still observed,
  // without an arrow.
  EXPECT_EQ(observed[1], "key enter ctx=[Velmoran][Input] -> input::Newline");
  EXPECT_EQ(observed[observed.size() - 2], "key enter ctx=[Velmoran] -> onboarding::Continue");
  EXPECT_EQ(observed.back(), "key up ctx=[Velmoran]");
}

// A focused input inside a cached view, and a popup drawn deferred: the
// key contexts, handlers and the input handler of reused output keep their
// place on the focus path.
TEST(KeyDispatch, ReusedViewsAndDeferredLayersKeepTheirPlaceOnTheFocusPath) {
  // The field sits in a cached view and the popup in a deferred layer, the two cases where output
  // is not simply painted in tree order during the current frame. The render counter proves that
  // the root really ran again while the field was reused.
  struct Root {
    Entity<testing::TextField> field;
    FocusHandle popup;
    Log* log;
    int renders = 0;
    AnyElement render(Window&, Context<Root>&) {
      ++renders;
      return div()
          .key_context("Velmoran")
          .size_full()
          .on_action<Copy>([log = log](const Copy&, Window&, App&) { log->push_back("root copy"); })
          .child(div().w(px(200)).h(px(40)).child(AnyView(field).cached(style_of().size_full())))
          .child(deferred(div().id("popup").key_context("menu").track_focus(popup).w(px(50)).h(px(50))));
    }
  };
  TestAppContext cx;
  bind(cx.app(), {{"secondary-a", testing::SelectAll{}, "Field"}, {"secondary-c", Copy{}, "Velmoran"}});
  Log log;
  auto field = cx.app().new_entity<testing::TextField>([](Context<testing::TextField>& c) {
    return testing::TextField(c.app().focus_handle());
  });
  auto opened = cx.open_window<Root>([&](Window&, Context<Root>& c) { return Root{field, c.app().focus_handle(), &log}; });
  auto& w = opened.window;
  // Focus is given from code and only takes part in dispatch through a drawn frame, so a draw
  // comes before the first typed text.
  cx.app().read(field).focus_handle().focus(w.window());
  w.draw();
  w.simulate_input("ab");
  w.draw();

  // The root renders again; the field's view is reused as it was.
  cx.app().update(opened.root, [](Root&, Context<Root>& c) { c.notify(); });
  w.draw();
  // An exact count, so adding or removing a draw or a notification above can change it.
  EXPECT_EQ(cx.app().read(opened.root).renders, 4);
  auto words = [&] {
    std::vector<std::string> out;
    for (const auto& c : w.window().context_stack()) out.push_back(c.text());
    return out;
  };
  // The popup is in the tree but not on the focus path, so its "menu" context must not show up
  // here.
  EXPECT_EQ(words(), (std::vector<std::string>{"Velmoran", "Field"}));
  w.simulate_keystrokes("secondary-c");
  // The three checks from here cover different parts of reused output: this one the path up to the
  // root's handler, the typed "c" the field's input handler, and select-all the field's own key
  // context and action handler.
  EXPECT_EQ(log, (Log{"root copy"}));
  w.simulate_input("c");
  EXPECT_EQ(cx.app().read(field).text(), "abc");
  w.simulate_keystrokes("secondary-a");
  EXPECT_EQ(cx.app().read(field).selection(), (std::pair<std::size_t, std::size_t>{0, 3}));

  // The deferred popup hangs under the element that deferred it.
  ASSERT_TRUE(w.simulate_click("popup"));
  EXPECT_TRUE(cx.app().read(opened.root).popup.is_focused(w.window()));
  // The popup's parent in the tree is the root, so its path has Velmoran above it and no Field,
  // although the layer is drawn later than the rest.
  EXPECT_EQ(words(), (std::vector<std::string>{"Velmoran", "menu"}));
}

TEST(Focus, DeferredFocusPathsAndActivation) {
  struct Panes {
    FocusHandle outer, inner, later;
    AnyElement render(Window&, Context<Panes>&) {
      return div()
          .size_full()
          .child(div().id("outer").track_focus(outer).w(px(200)).h(px(100)).child(
              div().id("inner").track_focus(inner).w(px(50)).h(px(50))))
          .child(div().id("later").track_focus(later).w(px(50)).h(px(50)));
    }
  };
  TestAppContext cx;
  auto opened = cx.open_window<Panes>([](Window&, Context<Panes>& c) {
    return Panes{c.app().focus_handle(), c.app().focus_handle(), c.app().focus_handle()};
  });
  auto& w = opened.window;
  const Panes& p = cx.app().read(opened.root);
  // The innermost focusable element under the pointer takes the focus.
  w.simulate_click("inner");
  EXPECT_TRUE(p.inner.is_focused(w.window()));
  EXPECT_FALSE(p.outer.is_focused(w.window()));
  EXPECT_TRUE(p.outer.contains_focused(w.window()));
  // The path runs from the outermost handle in. An element contains the focus when it is on this
  // path, which is why "outer" passes that check without being focused itself, and "later", a
  // sibling, does not.
  EXPECT_EQ(w.window().focus_path(), (std::vector<FocusId>{p.outer.id(), p.inner.id()}));
  EXPECT_FALSE(p.later.contains_focused(w.window()));

  // A deferred focus moves once the current update is done.
  cx.app().batch([&] {
    w.window().focus_later(p.later);
    // Still the old focus: the request waits for the batch to end, so code inside an update never
    // sees the focus change under it.
    EXPECT_TRUE(p.inner.is_focused(w.window()));
  });
  EXPECT_TRUE(p.later.is_focused(w.window()));
  w.window().blur();
  EXPECT_TRUE(w.window().focus_path().empty());

  std::vector<bool> seen;
  auto sub = w.window().observe_window_activation([&](Window& win, App&) { seen.push_back(win.is_window_active()); });
  w.platform_window().set_active(false);
  w.platform_window().set_active(true);
  // Only changes are reported. The state at the time of subscribing adds no entry, so two switches
  // give exactly two.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

// ---- pointer dispatch ----

TEST(PointerDispatch, CaptureRunsOutsideInBubbleInsideOutAndOpaqueHitboxesBlock) {
  // Four overlapping boxes. Coordinates decide which of them a press meets: "under" spans 300x100,
  // "outer" 200x200, "inner" the first 50x50, and "overlay" runs from 150 to 250 both ways.
  struct Layers {
    Log* log;
    AnyElement render(Window&, Context<Layers>&) {
      auto note = [log = log](std::string what) {
        return [log, what](const MouseDown& e, Window&, App&) {
          // The suffixes tell presses apart: a right press on the root logs "root capture right",
          // a left double press "root capture x2".
          log->push_back(what + (e.button == MouseButton::Right ? " right" : "") +
                         (e.click_count > 1 ? " x" + std::to_string(e.click_count) : ""));
        };
      };
      // Takes the div by reference, since the builder calls hand back a reference to a temporary,
      // and returns it by value, so the result stays alive after the full expression that built
      // it.
      auto both = [&](Div& d, const std::string& what) {
        d.on_mouse_down(MouseButton::Left, note(what)).on_mouse_down(MouseButton::Right, note(what));
        return std::move(d);
      };
      return both(div().id("root").size_full().capture_any_mouse_down(note("root capture")), "root bubble")
          // Beneath "outer", which lets the pointer through.
          .child(both(div().id("under").absolute().top(px(0)).left(px(0)).w(px(300)).h(px(100)), "under"))
          .child(both(div()
                          .id("outer")
                          .absolute()
                          .top(px(0))
                          .left(px(0))
                          .w(px(200))
                          .h(px(200))
                          .capture_any_mouse_down(note("outer capture")),
                      "outer bubble")
                     .child(div().id("inner").w(px(50)).h(px(50))
                                .on_mouse_down(MouseButton::Left, note("inner bubble"))
                                .on_mouse_down(MouseButton::Right, [log = log](const MouseDown&, Window& w, App&) {
                                  log->push_back("inner right stops");
                                  w.stop_propagation();
                                })))
          // Opaque: hides everything beneath it from the pointer, the root included.
          .child(both(div().id("overlay").occlude().absolute().top(px(150)).left(px(150)).w(px(100)).h(px(100)),
                      "overlay"));
    }
  };
  TestAppContext cx;
  Log log;
  auto opened = cx.open_window<Layers>([&](Window&, Context<Layers>&) { return Layers{&log}; });
  auto& w = opened.window;
  auto press = [&](Point at, MouseButton button = MouseButton::Left, int clicks = 1) {
    log.clear();
    // The move comes first so that hover state and hit testing are already at the new point when
    // the button goes down.
    w.simulate_mouse_move(at);
    w.simulate_mouse_down(at, button, clicks);
    w.simulate_mouse_up(at, button, clicks);
    return log;
  };
  // All boxes but the overlay contain (25, 25). Capture runs from the root in, then bubbling goes
  // from the topmost box down. "under" is a sibling of "outer" and not its parent, yet it hears
  // the press, because boxes are transparent to the pointer unless they occlude.
  const Log through = {"root capture", "outer capture", "inner bubble", "outer bubble", "under", "root bubble"};
  EXPECT_EQ(press({25, 25}), through);
  EXPECT_EQ(press({25, 25}, MouseButton::Left, 2),
            (Log{"root capture x2", "outer capture x2", "inner bubble x2", "outer bubble x2", "under x2", "root bubble x2"}));
  // Stopped in the bubble phase: the handlers further out never hear of it.
  EXPECT_EQ(press({25, 25}, MouseButton::Right), (Log{"root capture right", "outer capture right", "inner right stops"}));
  // At y 120 the point is below "under", which ends at 100, and above the overlay, which starts at
  // 150, so only "outer" and the root remain.
  EXPECT_EQ(press({175, 120}), (Log{"root capture", "outer capture", "outer bubble", "root bubble"}));
  // The point lies in "outer" and the root as well. Even their capture handlers stay silent, since
  // the occluding box removes them from the hit test and does not merely stop the event.
  EXPECT_EQ(press({175, 175}), (Log{"overlay"}));
}

TEST(PointerDispatch, HoverHandlersMouseUpOutsideAndModifiers) {
  struct Box {
    Log* log;
    AnyElement render(Window&, Context<Box>&) {
      return div().size_full().child(
          div()
              .id("box")
              .w(px(100))
              .h(px(100))
              .on_hover([log = log](bool over, Window&, App&) { log->push_back(over ? "enter" : "leave"); })
              .on_mouse_up(MouseButton::Left, [log = log](const MouseUp& e, Window&, App&) {
                log->push_back(e.modifiers.shift ? "up shift" : "up");
              })
              .on_mouse_up_out(MouseButton::Left, [log = log](const MouseUp&, Window&, App&) { log->push_back("up outside"); }));
    }
  };
  TestAppContext cx;
  Log log;
  auto opened = cx.open_window<Box>([&](Window&, Context<Box>&) { return Box{&log}; });
  auto& w = opened.window;
  w.simulate_mouse_move({10, 10});
  w.simulate_mouse_move({20, 20});
  w.simulate_mouse_up({20, 20}, MouseButton::Left, 1, Modifiers{.shift = true});
  w.simulate_mouse_move({300, 300});
  w.simulate_mouse_up({300, 300});
  w.simulate_mouse_move({50, 50});
  w.window().dispatch_input(MouseExited{});
  // The move from (10, 10) to (20, 20) adds nothing, as hover reports only crossings. The release
  // at (300, 300) goes to the outside handler instead of the inside one. The last "leave" comes
  // from the pointer leaving the window, with no move to a point outside the box.
  EXPECT_EQ(log, (Log{"enter", "up shift", "leave", "up outside", "enter", "leave"}));
  w.window().dispatch_input(ModifiersChanged{Modifiers{.control = true}});
  EXPECT_TRUE(w.window().modifiers().control);
}

TEST(PointerDispatch, PressesCloseInTimeAndPlaceCountAsOneMultipleClick) {
  using namespace std::chrono_literals;
  ClickCounter counter(500ms, 4);
  const TimePoint t0{};
  struct Press {
    Point at;
    MouseButton button;
    Duration after;
    // The count expected after this press, given the ones before it. The fourth press comes 600 ms
    // after the third, past the 500 ms limit, and starts again at 1; the fifth is in time but 10
    // pixels away. The rows share one counter, so their order matters.
    int count;
  } presses[] = {
      {{10, 10}, MouseButton::Left, 0ms, 1},    {{11, 12}, MouseButton::Left, 200ms, 2},
      {{10, 10}, MouseButton::Left, 400ms, 3},  {{10, 10}, MouseButton::Left, 1000ms, 1},  // too late
      {{20, 10}, MouseButton::Left, 1100ms, 1},                                              // too far
      {{20, 10}, MouseButton::Right, 1200ms, 1},                                             // another button
      {{20, 10}, MouseButton::Right, 1300ms, 2},
  };
  for (const auto& p : presses) EXPECT_EQ(counter.press(p.at, p.button, t0 + p.after), p.count) << p.after.count();
}

// ---- drag and drop ----

struct Card {
  std::string name;
};
// A second payload type that no source here carries, used to show that a target of the wrong type
// is passed over.
struct Other {};

struct Ghost {
  std::string label;
  AnyElement render(Window&, Context<Ghost>&) { return div().id("ghost").w(px(80)).h(px(20)).child(label); }
};

TEST(DragAndDrop, APayloadTravelsWithItsPreviewToTheTargetThatTakesItsType) {
  struct Board {
    Log* log;
    int* clicks;
    AnyElement render(Window& window, Context<Board>&) {
      // The source turns transparent during a drag but keeps its place in the layout, so the
      // element that began the drag is still there while it lasts.
      const bool dragging = window.has_active_drag();
      return div()
          .size_full()
          .child(div()
                     .id("source")
                     .absolute()
                     .w(px(100))
                     .h(px(40))
                     .opacity(dragging ? 0.f : 1.f)
                     .on_click([c = clicks](const MouseUp&, Window&, App&) { ++*c; })
                     .on_drag(Card{"alpha"}, [](const Card& card, Point, Window&, App& app) {
                       return AnyView(app.insert_entity(Ghost{card.name}));
                     }))
          .child(div()
                     .id("target")
                     .absolute()
                     .left(px(200))
                     .w(px(100))
                     .h(px(100))
                     .on_drag_move<Card>([log = log](const DragMoveEvent<Card>& e, Window&, App&) {
                       // The handler hears drag moves anywhere in the window, not just over its
                       // own box, so it has to compare the position with the bounds itself.
                       log->push_back("over " + e.value.name + (e.bounds.contains(e.position) ? " inside" : " outside"));
                     })
                     .on_drop<Card>([log = log](const Card& card, Window&, App&) { log->push_back("dropped " + card.name); })
                     .child(div().id("wrong").w(px(50)).h(px(50)).on_drop<Other>([log = log](const Other&, Window&, App&) {
                       log->push_back("wrong target");
                     })));
    }
  };
  TestAppContext cx;
  Log log;
  int clicks = 0;
  auto opened = cx.open_window<Board>([&](Window&, Context<Board>&) { return Board{&log, &clicks}; });
  auto& w = opened.window;

  w.simulate_mouse_move({10, 10});
  w.simulate_mouse_down({10, 10});
  w.simulate_mouse_move({11, 10}, MouseButton::Left);  // within the threshold: no drag yet
  EXPECT_FALSE(w.window().has_active_drag());
  w.simulate_mouse_move({150, 30}, MouseButton::Left);
  ASSERT_TRUE(w.window().active_drag<Card>());
  EXPECT_EQ(w.window().active_drag<Card>()->name, "alpha");
  EXPECT_FALSE(w.window().active_drag<Other>());
  // The move that started the drag is not reported to the target; this one and the next are, which
  // gives the two "over" lines expected below.
  w.simulate_mouse_move({160, 30}, MouseButton::Left);
  w.simulate_mouse_move({220, 30}, MouseButton::Left);
  w.draw();
  // The preview keeps the pointer where it held the source.
  EXPECT_EQ(w.element_bounds("ghost"), (Bounds{{210, 20}, {80, 20}}));
  w.simulate_mouse_up({220, 30});  // over "wrong" first, which takes only Other
  w.draw();
  EXPECT_EQ(log, (Log{"over alpha outside", "over alpha inside", "dropped alpha"}));
  EXPECT_FALSE(w.window().has_active_drag());
  EXPECT_FALSE(w.element_bounds("ghost"));
  EXPECT_EQ(clicks, 0);  // a drag is no click

  // Released over nothing that takes it, the drag just ends.
  log.clear();
  w.simulate_drag({10, 10}, {150, 300});
  w.draw();
  EXPECT_EQ(log, (Log{"over alpha outside", "over alpha outside", "over alpha outside"}));
  EXPECT_FALSE(w.window().has_active_drag());
  EXPECT_FALSE(w.element_bounds("ghost"));
  // A press and release without a move must still count, which also shows that the ended drags
  // left nothing behind that swallows clicks.
  ASSERT_TRUE(w.simulate_click("source"));
  EXPECT_EQ(clicks, 1);
}

// ---- the input method ----

struct Form {
  // The padding moves the field away from the window's corner, so a position that forgot the
  // element's origin would fail. The fixed width of 120 makes longer text wrap.
  Entity<testing::TextField> field;
  AnyElement render(Window&, Context<Form>&) {
    return div().size_full().p(px(10)).child(div().w(px(120)).h(px(200)).child(AnyView(field)));
  }
};

// A window with one focused text field, ready for typing. The context is declared first because
// the field is created from it, and members are destroyed in reverse, so the handles go before the
// app they belong to. The window is optional because it can open only once the field exists.
struct FieldWindow {
  TestAppContext cx;
  std::optional<TestAppContext::Opened<Form>> opened;
  Entity<testing::TextField> field;

  FieldWindow() : field(cx.app().new_entity<testing::TextField>([](Context<testing::TextField>& c) {
    return testing::TextField(c.app().focus_handle());
  })) {
    std::vector<KeyBinding> keys;
    keys.push_back(*KeyBinding::load("secondary-a", testing::SelectAll{}, "Field"));
    cx.app().bind_keys(std::move(keys));
    opened.emplace(cx.open_window<Form>([&](Window&, Context<Form>&) { return Form{field}; }));
    cx.app().read(field).focus_handle().focus(window().window());
    // The field registers its input handler while painting, so the input method has nobody to talk
    // to until this frame is drawn.
    window().draw();
  }
  testing::TestWindow& window() { return opened->window; }
  const testing::TextField& state() { return cx.app().read(field); }
};

TEST(InputMethod, PreeditIsShownAndTheCommitReplacesIt) {
  FieldWindow f;
  auto& w = f.window();
  InputHandler& ime = w.input_method();
  w.simulate_input("ne");
  EXPECT_EQ(f.state().text(), "ne");

  // Composing an e with a combining acute accent: two code points, one grapheme.
  ime.replace_and_mark_text_in_range(std::nullopt, "e\u0301", Utf16Range{1, 1});
  w.draw();
  EXPECT_EQ(f.state().text(), "nee\u0301");
  // The two letters of "ne" come first, then the e and its accent take one UTF-16 unit each, which
  // makes 2 to 4.
  EXPECT_EQ(ime.marked_text_range(), (Utf16Range{2, 4}));
  // The selection passed in counts from the start of the composed text: 1 within it is 2 + 1 = 3
  // in the field.
  EXPECT_EQ(ime.selected_text_range(), (Utf16Selection{{3, 3}}));
  ASSERT_EQ(f.state().lines().size(), 1u);
  EXPECT_EQ(f.state().lines()[0]->text(), "nee\u0301");  // painted with the rest

  // Without a range, the text replaces the marked part, so the two composed code points give way
  // to a single one and the caret lands at 3.
  ime.replace_text_in_range(std::nullopt, "\u00e9");
  w.draw();
  EXPECT_EQ(f.state().text(), "ne\u00e9");
  EXPECT_FALSE(ime.marked_text_range());
  EXPECT_EQ(ime.selected_text_range(), (Utf16Selection{{3, 3}}));

  // An abandoned composition takes its text with it.
  ime.replace_and_mark_text_in_range(std::nullopt, "x", std::nullopt);
  // Marking an empty text replaces the "x" with nothing; ending the composition without this step
  // would be a commit.
  ime.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
  ime.unmark_text();
  EXPECT_EQ(f.state().text(), "ne\u00e9");

  // A bound keystroke does not type; typing replaces the selection.
  w.simulate_keystrokes("secondary-a");
  EXPECT_EQ(ime.selected_text_range(), (Utf16Selection{{0, 3}}));
  w.simulate_input("Z");
  EXPECT_EQ(f.state().text(), "Z");
  // The input method hears of changes once a frame shows them, and of nothing else.
  const int told = w.platform_window().input_text_changes();
  w.draw();
  EXPECT_EQ(w.platform_window().input_text_changes(), told + 1);
  w.draw();
  EXPECT_EQ(w.platform_window().input_text_changes(), told + 1);
  w.simulate_keystrokes("secondary-a");
  w.draw();
  EXPECT_EQ(w.platform_window().input_text_changes(), told + 1);
  // A total since the window opened. The earlier select-all was replaced by the "Z" before a frame
  // could show it, so only this last one counts.
  EXPECT_EQ(w.platform_window().input_selection_changes(), 1);
}

TEST(InputMethod, BoundsAndIndicesAgreeWithTheWrappedLineInUtf16) {
  FieldWindow f;
  auto& w = f.window();
  InputHandler& ime = w.input_method();
  // A thumbs-up with a skin tone (two surrogate pairs) and an e with a
  // combining accent, wide enough to wrap in the 120 px field.
  const std::string content = "cafe\u0301 \U0001F44D\U0001F3FD wraps onto the next row";
  ime.replace_text_in_range(std::nullopt, content);
  w.draw();
  ASSERT_EQ(f.state().text(), content);
  ASSERT_EQ(f.state().lines().size(), 1u);
  const text::WrappedLine& line = *f.state().lines()[0];
  ASSERT_GE(line.rows().size(), 2u);
  const float lh = f.state().line_height();
  const Point origin = f.state().origin();

  // Byte offsets of the places a caret may stand: 0, 1, 2, 3, then 6 after the accented e, 7 after
  // the space and 15 after the emoji. The end of the text is included.
  std::vector<std::size_t> boundaries{0};
  while (boundaries.back() < content.size()) boundaries.push_back(text::next_grapheme_boundary(content, boundaries.back()));
  for (std::size_t b : boundaries) {
    const std::size_t u16 = text::utf16_offset(content, b);
    // An empty range asks for the caret's box, which must sit where the painted line puts the same
    // byte offset, shifted by the field's origin.
    auto bounds = ime.bounds_for_range({u16, u16});
    ASSERT_TRUE(bounds) << b;
    const text::Point p = line.position_for_index(b, lh);
    EXPECT_FLOAT_EQ(bounds->left(), origin.x + p.x) << b;
    EXPECT_FLOAT_EQ(bounds->top(), origin.y + p.y) << b;
    EXPECT_EQ(bounds->size.height, lh);
    // The way back: a point half a pixel right of the caret, at mid-row, must resolve to the same
    // offset.
    EXPECT_EQ(ime.character_index_for_point(bounds->origin + Point{0.5f, lh / 2}), u16) << b;
  }
  // The emoji's range spans its four code units.
  const std::size_t emoji = content.find("\U0001F44D");
  // The text before the emoji is 7 bytes but 6 UTF-16 units, as the accent takes two bytes and one
  // unit. The emoji itself is 8 bytes and four units.
  const std::size_t e16 = text::utf16_offset(content, emoji);
  auto wide = ime.bounds_for_range({e16, e16 + 4});
  ASSERT_TRUE(wide);
  EXPECT_NEAR(wide->size.width, line.position_for_index(emoji + 8, lh).x - line.position_for_index(emoji, lh).x, 0.01);

  // A range that splits a surrogate pair moves to the end of its character.
  std::optional<Utf16Range> adjusted;
  EXPECT_EQ(ime.text_for_range({e16 + 1, e16 + 4}, adjusted), "\U0001F3FD");
  // Unit 7 falls inside the thumbs-up's pair, so the start moves on to 8 and only the skin tone, 8
  // to 10, is returned. The adjusted range tells the caller what the text really covers.
  EXPECT_EQ(adjusted, (Utf16Range{e16 + 2, e16 + 4}));

  // Above the text is its start, below it its end.
  EXPECT_EQ(ime.character_index_for_point(origin - Point{0, 5}), 0u);
  EXPECT_EQ(ime.character_index_for_point(origin + Point{0, 500}), text::utf16_length(content));

  // Until the changed text is painted, positions are unknown.
  ime.replace_text_in_range(std::nullopt, "!");
  EXPECT_FALSE(ime.bounds_for_range({0, 0}));
  w.draw();
  EXPECT_TRUE(ime.bounds_for_range({0, 0}));

  // Without the focus, nobody answers.
  w.window().blur();
  w.draw();
  // The draw matters: the frame painted without focus is the one in which the field no longer
  // answers.
  EXPECT_FALSE(ime.selected_text_range());
}

}  // namespace
}  // namespace velmoran::ui
