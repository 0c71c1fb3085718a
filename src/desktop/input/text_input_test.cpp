/*
 * Drives a text input through a simulated window and checks its text, selection, undo history,
 * emitted events, painted output and key bindings. Field builds the app, the input and a window
 * whose root is a Host, and tests act through its helpers, which redraw after a change so the next
 * check sees current geometry. Keys, mouse presses and input-method calls enter at the window.
 * Events the input emits and the actions that get as far as the root are logged as strings in
 * Host. The model tests look at text and byte ranges, the element tests at layout and scene
 * commands, and the key map tests at which action a keystroke resolves to.
 */
#include "desktop/input/text_input.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <functional>

#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

using ui::testing::TestAppContext;

// A root with the key context a test asks for, one input inside it, and a
// record of every event the input emits and every root action that reaches it.
struct Host {
  ui::Entity<TextInput> input;
  ui::FocusHandle focus;
  // The key context given to the root element. Tests replace it through Field::set_context to turn
  // on bindings that need an extra context word, as in "Velmoran menu".
  std::string context = "Velmoran";
  // Width in pixels of the box around the input, apart from the window's own width, so a test can
  // rewrap the text without resizing the window.
  float width = 400;
  // Actions that got as far as the root, in order. An action the input handles without passing it
  // on leaves no entry, so an empty list proves the input kept the key.
  std::vector<std::string> reached;
  std::vector<std::string> events;
  // Held by the host so the subscriptions last as long as the event list they write to.
  std::vector<ui::Subscription> subscriptions;

  // The root tracks its own focus handle, so a test can focus the root and send keys with the
  // input out of the dispatch path. The input sits in a box of the requested width.
  ui::AnyElement render(ui::Window&, ui::Context<Host>& cx) {
    ui::Div root;
    root.key_context(context).track_focus(focus).size_full().flex_col().child(
        ui::div().w(ui::px(width)).child(ui::AnyView(input)));
    // Builds a handler that logs a fixed name. The handler takes its action as const auto&, so one
    // helper serves every action type, and it holds the host weakly, so the element tree does not
    // keep the host alive.
    auto record = [self = cx.weak_entity()](std::string name) {
      return [self, name](const auto&, ui::Window&, ui::App& app) {
        (void)app.update(self, [&](Host& h, ui::Context<Host>&) { h.reached.push_back(name); });
      };
    };
    // The logged names are written by hand and need not match the C++ type: OnboardingContinue is
    // logged as "onboarding::Continue". An action missing from this chain could reach the root
    // without showing up in the log.
    root.on_action<NewThread>(record("velmoran::NewThread"))
        .on_action<Dismiss>(record("velmoran::Dismiss"))
        .on_action<FocusComposer>(record("velmoran::FocusComposer"))
        .on_action<ToggleSidebar>(record("velmoran::ToggleSidebar"))
        .on_action<ToggleLog>(record("velmoran::ToggleLog"))
        .on_action<Quit>(record("velmoran::Quit"))
        .on_action<Copy>(record("input::Copy"))
        .on_action<TextBigger>(record("velmoran::TextBigger"))
        .on_action<TextSmaller>(record("velmoran::TextSmaller"))
        .on_action<TextReset>(record("velmoran::TextReset"))
        .on_action<TogglePerformance>(record("velmoran::TogglePerformance"))
        .on_action<OnboardingContinue>(record("onboarding::Continue"))
        .on_action<widgets::menu::Up>(record("menu::Up"))
        .on_action<widgets::menu::Down>(record("menu::Down"))
        .on_action<widgets::menu::Left>(record("menu::Left"))
        .on_action<widgets::menu::Right>(record("menu::Right"))
        .on_action<widgets::menu::Pick>(record("menu::Pick"));
    return ui::AnyElement(std::move(root));
  }
};

// One input in one open window, focused and drawn once when the constructor returns. With masked
// set, single_line has no effect, because the secret input is built by its own factory.
struct Field {
  explicit Field(bool single_line = false, bool masked = false, ui::Size size = {800, 600}) : cx(size) {
    EXPECT_TRUE(bind_keys(cx.app()));
    input = cx.app().new_entity<TextInput>([&](ui::Context<TextInput>& c) {
      return masked ? TextInput::new_secret_input("Key", c) : TextInput::make("Say something", single_line, c);
    });
    // The input must exist by now, since the host copies its handle and subscribes to it while the
    // window opens.
    opened.emplace(cx.open_window<Host>([&](ui::Window&, ui::Context<Host>& c) {
      Host h{input, c.app().focus_handle()};
      h.subscriptions.push_back(c.subscribe<Edited>(input, [](Host& h, const auto&, const Edited&, auto&) {
        h.events.push_back("edited");
      }));
      h.subscriptions.push_back(c.subscribe<SubmitEvent>(input, [](Host& h, const auto&, const SubmitEvent& e, auto&) {
        // The submit kind is logged as its integer value, so reordering that enum changes the
        // strings the tests expect.
        h.events.push_back("submit " + std::to_string(int(e.kind)));
      }));
      h.subscriptions.push_back(c.subscribe<VerticalStep>(input, [](Host& h, const auto&, const VerticalStep& e, auto&) {
        h.events.push_back("vertical " + std::to_string(e.step));
      }));
      h.subscriptions.push_back(c.subscribe<PastedImage>(input, [](Host& h, const auto&, const PastedImage& e, auto&) {
        h.events.push_back("image " + e.image.mime);
      }));
      return h;
    }));
    focus_input();
  }
  ui::testing::TestWindow& w() { return opened->window; }
  const TextInput& in() { return cx.app().read(input); }
  // Reading yields a const host; the cast lets a test clear the logs in place. Nothing is
  // notified, so a change that should show on screen has to go through set_width or set_context.
  Host& host() { return const_cast<Host&>(cx.app().read(opened->root)); }
  // Like the other helpers that change state, this ends with a draw, because the input's geometry
  // answers nothing between an edit and the next paint.
  void focus_input() {
    (void)cx.app().update_window(w().handle(), [&](ui::Window& win, ui::App&) { in().focus_handle().focus(win); });
    w().draw();
  }
  void focus_root() {
    (void)cx.app().update_window(w().handle(), [&](ui::Window& win, ui::App&) { host().focus.focus(win); });
    w().draw();
  }
  void set_width(float width) {
    (void)cx.app().update(opened->root, [&](Host& h, ui::Context<Host>& c) {
      h.width = width;
      c.notify();
    });
    w().draw();
  }
  void set_context(std::string context) {
    (void)cx.app().update(opened->root, [&](Host& h, ui::Context<Host>& c) {
      h.context = std::move(context);
      c.notify();
    });
    w().draw();
  }
  // Runs f with the input, its window and its context all open for update, then draws. Checks on
  // the state before that paint have to sit inside f, since the layout is fresh again once this
  // returns.
  template <class F>
  void edit(F f) {
    (void)cx.app().update_window(w().handle(), [&](ui::Window& win, ui::App& app) {
      (void)app.update(input, [&](TextInput& t, ui::Context<TextInput>& c) { f(t, win, c); });
    });
    w().draw();
  }
  // Replaces text and selection as a restored state, not as typing, so it leaves no undo step
  // behind. Offsets are bytes. Without a selection the caret goes to the end: "1\n2\n3" gets {5,
  // 5}.
  void set(std::string text, ByteRange selection = {SIZE_MAX, SIZE_MAX}) {
    edit([&](TextInput& t, ui::Window& win, auto& c) {
      if (selection.start == SIZE_MAX) selection = {text.size(), text.size()};
      t.restore_input_state({text, selection, false}, &win, c);
    });
  }
  // Takes one or more keystrokes separated by spaces, such as "secondary-z secondary-y", and draws
  // once after the last.
  void keys(std::string_view k) {
    w().simulate_keystrokes(k);
    w().draw();
  }
  // Declared before the handles below, so it is destroyed after them and the app outlives the
  // entities it made.
  TestAppContext cx;
  ui::Entity<TextInput> input;
  // Optional because the window can only be opened in the constructor body, after the input has
  // been created.
  std::optional<TestAppContext::Opened<Host>> opened;
};

TEST(TextInputModel, UndoGroupsEditsByKindAndTime) {
  struct Step {
    std::string keys;  // typed, or an action: "<wait>", "<left>", "<paste>", "<bs>"
  };
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> undone;  // the text after each undo, newest first
  };
  // Undo steps follow runs of one kind of edit. In the first case the space closes the run "ab ",
  // so "cd" is a run of its own and the first undo gives "ab ". In the fifth, typing "abc", two
  // backspaces and typing "x" are three runs, undone to "a", "abc" and "". A pause, a caret move
  // by key or mouse, and a paste also end a run.
  const std::vector<Case> cases = {
      {{"a", "b", " ", "c", "d"}, {"ab ", ""}},
      {{"a", "<wait>", "b"}, {"a", ""}},
      {{"a", "<left>", "b"}, {"a", ""}},
      {{"a", "<click>", "b"}, {"a", ""}},
      {{"a", "b", "c", "<bs>", "<bs>", "x"}, {"a", "abc", ""}},
      {{"<paste>", "z"}, {"pq", ""}},
  };
  for (const auto& c : cases) {
    Field f;
    f.cx.platform().write_to_clipboard("pq");
    for (const auto& s : c.steps) {
      if (s == "<wait>") {
        // 1100 ms on the test clock is long enough to end a typing run, with no real waiting.
        f.cx.advance_clock(std::chrono::milliseconds(1100));
      } else if (s == "<left>") {
        f.keys("left");
      } else if (s == "<click>") {
        const ui::Point start = f.in().geometry().last_bounds()->origin + ui::Point{1, 1};
        f.w().simulate_mouse_down(start, ui::MouseButton::Left, 1);
        f.w().simulate_mouse_up(start, ui::MouseButton::Left, 1);
        f.w().draw();
      } else if (s == "<paste>") {
        f.keys("secondary-v");
      } else if (s == "<bs>") {
        f.keys("backspace");
      } else {
        f.w().simulate_input(s);
        f.w().draw();
      }
    }
    for (const auto& expected : c.undone) {
      f.keys("secondary-z");
      EXPECT_EQ(f.in().text(), expected);
    }
    // No steps may be left over, so the undone list of a case has to be complete and end at the
    // empty field.
    EXPECT_TRUE(f.in().model().undo_stack().empty());
  }
}

TEST(TextInputModel, UndoRedoAndTheHistoryCap) {
  Field f;
  f.w().simulate_input("hello");
  f.w().draw();
  f.keys("secondary-z");
  EXPECT_EQ(f.in().text(), "");
  f.keys("secondary-shift-z");
  EXPECT_EQ(f.in().text(), "hello");
  f.keys("secondary-z secondary-y");
  EXPECT_EQ(f.in().text(), "hello");
  f.keys("secondary-z");
  f.w().simulate_input("x");
  f.w().draw();
  // A new edit after an undo throws the redo steps away.
  EXPECT_TRUE(f.in().model().redo_stack().empty());
  // 201 edits that never join keep the 200 newest snapshots.
  f.edit([](TextInput& t, ui::Window& w, auto& c) {
    // Each call replaces the whole text, and a snapshot holds the text before its edit. The final
    // "r200" is therefore on no snapshot, the newest is "r199", and the older "" and "x" have been
    // pushed out, leaving "r0" at the front. The range is in UTF-16 units, hence the conversion of
    // the byte length.
    for (int i = 0; i < 201; ++i) t.replace_text_in_range(ui::Utf16Range{0, t.model().offset_to_utf16(t.text().size())}, "r" + std::to_string(i), w, c);
  });
  ASSERT_EQ(f.in().model().undo_stack().size(), kUndoLimit);
  EXPECT_EQ(f.in().model().undo_stack().front().text, "r0");
  EXPECT_EQ(f.in().model().undo_stack().back().text, "r199");
}

TEST(TextInputModel, EditingKeys) {
  struct Case {
    std::string text;
    ByteRange selection;
    std::string keys;
    std::string after;
    ByteRange caret;
  };
  const std::vector<Case> cases = {
      {"word", {0, 4}, "left", "word", {0, 0}},
      {"word", {0, 4}, "shift-left", "word", {0, 3}},
      {"ab\ncd", {3, 3}, "home", "ab\ncd", {3, 3}},
      {"ab\ncd", {3, 3}, "end", "ab\ncd", {5, 5}},
      {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b", {19, 19}, "backspace", "ab", {1, 1}},
      {"e\u0301x", {0, 0}, "delete", "x", {0, 0}},
      {"one two", {7, 7}, "ctrl-backspace", "one ", {4, 4}},
      {"one two", {0, 0}, "ctrl-delete", " two", {0, 0}},
      {"one two", {0, 0}, "ctrl-backspace", "one two", {0, 0}},
      {"one two", {7, 7}, "ctrl-delete", "one two", {7, 7}},
      {"ab", {1, 1}, "enter", "a\nb", {2, 2}},
      {"abc", {1, 1}, "secondary-a", "abc", {0, 3}},
      {"abc", {1, 1}, "ctrl-end shift-ctrl-home", "abc", {0, 3}},
  };
  for (const auto& c : cases) {
    Field f;
    f.set(c.text, c.selection);
    f.keys(c.keys);
    EXPECT_EQ(f.in().text(), c.after) << c.keys << " in " << c.text;
    EXPECT_EQ(f.in().model().selected_range(), c.caret) << c.keys << " in " << c.text;
  }
}

// Starts with the head at 1 and the fixed end at 2. The first shift-right empties the selection at
// 2 and the second carries the head to 3, so the range becomes {2, 3} and is no longer reversed.
TEST(TextInputModel, ReversedSelectionSwapsWhenTheHeadCrosses) {
  Field f;
  f.set("abcd", {1, 2});
  f.edit([](TextInput& t, ui::Window& w, auto& c) {
    t.restore_input_state({"abcd", {1, 2}, true}, &w, c);
  });
  f.keys("shift-right shift-right");
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{2, 3}));
  EXPECT_FALSE(f.in().model().selection_reversed());
}

TEST(TextInputModel, SubmitsAndVerticalSteps) {
  struct Case {
    bool single_line;
    std::string keys;
    std::string event;
    std::string text;
  };
  // Enter submits a single-line input but adds a line feed to a multi-line one, where submitting
  // takes a modifier. Up in a single-line input has no row to go to, so it becomes a vertical step
  // for the owner to act on.
  for (const auto& c : std::vector<Case>{{true, "enter", "submit 0", ""},
                                         {false, "secondary-enter", "submit 2", ""},
                                         {true, "secondary-enter", "submit 2", ""},
                                         {false, "shift-enter", "submit 1", ""},
                                         {true, "up", "vertical -1", ""},
                                         {false, "enter", "edited", "\n"}}) {
    Field f(c.single_line);
    f.keys(c.keys);
    // Exactly one event per key: a submit must not also report an edit, and an edit must not also
    // submit.
    ASSERT_EQ(f.host().events.size(), 1u) << c.keys;
    EXPECT_EQ(f.host().events[0], c.event) << c.keys;
    EXPECT_EQ(f.in().text(), c.text);
  }
}

TEST(TextInputModel, PasteJoinsLinesInASingleLineInputAndHandsOverImages) {
  // In a single-line input each line break becomes one space, whether it is "\r\n", "\r" or "\n",
  // so "\r\n" does not give two. A multi-line input keeps the pasted bytes, carriage return
  // included.
  for (const auto& [single, pasted, expected] : std::vector<std::tuple<bool, std::string, std::string>>{
           {true, "a\r\nb", "a b"}, {true, "a\rb\nc", "a b c"}, {false, "a\r\nb", "a\r\nb"}}) {
    Field f(single);
    f.cx.platform().write_to_clipboard(pasted);
    f.keys("secondary-v");
    EXPECT_EQ(f.in().text(), expected);
  }
  Field f;
  // An image on the clipboard does not touch the text. It leaves as a single event carrying its
  // MIME type, with no "edited" beside it.
  f.cx.platform().write_image_to_clipboard({"image/png", {0x89, 'P', 'N', 'G'}});
  f.keys("secondary-v");
  EXPECT_EQ(f.in().text(), "");
  EXPECT_EQ(f.host().events, std::vector<std::string>{"image image/png"});
}

TEST(TextInputModel, CopyCutAndPassingCopyOn) {
  Field f;
  // Bytes 1 to 3 of "hello" are "el". Copy keeps the selection, so the cut that follows takes the
  // same two letters and leaves "hlo" with nothing selected.
  f.set("hello", {1, 3});
  f.keys("secondary-c");
  EXPECT_EQ(f.cx.platform().read_from_clipboard(), "el");
  EXPECT_TRUE(f.host().reached.empty());
  f.keys("secondary-x");
  EXPECT_EQ(f.in().text(), "hlo");
  EXPECT_EQ(f.cx.platform().read_from_clipboard(), "el");
  // Nothing selected: the root's copy runs.
  f.keys("secondary-c");
  EXPECT_EQ(f.host().reached, std::vector<std::string>{"input::Copy"});
}

TEST(TextInputModel, MaskedInputsKeepTheirSecret) {
  Field f(true, true);
  // The text is 4 bytes, since the accented letter takes two, and all of it is selected so that
  // copy and cut would have something to take.
  f.set("a\u00e9b", {0, 4});
  f.cx.platform().write_to_clipboard("before");
  f.keys("secondary-c secondary-x");
  EXPECT_EQ(f.cx.platform().read_from_clipboard(), "before");
  EXPECT_EQ(f.in().text(), "a\u00e9b");
  // Copy and cut are swallowed here, unlike copy with no selection in a plain input, which travels
  // on to the root.
  EXPECT_TRUE(f.host().reached.empty());
  EXPECT_EQ(f.in().model().display_text(), "\u2022\u2022\u2022");
  // Every character shows as a 3-byte bullet, so display offsets differ from text offsets. Display
  // offset 4 lies inside the second bullet and maps back to the start of its character, text
  // offset 1. Display offset 6 is where the third bullet starts, text offset 3, because the second
  // character is 2 bytes long.
  EXPECT_EQ(f.in().model().text_offset_for_display(4), 1u);
  EXPECT_EQ(f.in().model().text_offset_for_display(6), 3u);
  EXPECT_TRUE(f.in().model().undo_stack().empty());
  // The input method gets bullets and the hints of a secret, and composes nothing.
  std::optional<ui::Utf16Range> adjusted;
  EXPECT_EQ(f.w().input_method().text_for_range({0, 3}, adjusted), "\u2022\u2022\u2022");
  EXPECT_EQ(f.w().input_method().input_hints(), (ui::InputHints{true, true, true}));
  // Text sent for composition is inserted at once with no marked range. It replaces the whole
  // secret, because everything was still selected.
  f.w().input_method().replace_and_mark_text_in_range(std::nullopt, "\u314e", std::nullopt);
  f.w().draw();
  EXPECT_FALSE(f.in().model().marked_range());
  EXPECT_EQ(f.in().text(), "\u314e");
  // A double click selects all of it.
  f.set("ab cd", {0, 0});
  const auto box = f.in().geometry().last_bounds();
  ASSERT_TRUE(box);
  f.w().simulate_mouse_down(box->origin + ui::Point{2, 2}, ui::MouseButton::Left, 2);
  f.w().simulate_mouse_up(box->origin + ui::Point{2, 2}, ui::MouseButton::Left, 2);
  // In a plain input a double click would take one word. Here it takes all 5 bytes, space
  // included.
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{0, 5}));
  EXPECT_NE(f.w().dump_access_tree().find("password text"), std::string::npos) << f.w().dump_access_tree();
}

TEST(TextInputModel, CompositionMarksThenCommits) {
  Field f;
  auto& ime = f.w().input_method();
  // With no range given, the text goes in at the caret and stays marked. The next call without a
  // range replaces the marked text, so the composed character is swapped instead of added to.
  ime.replace_and_mark_text_in_range(std::nullopt, "\u314e", std::nullopt);
  f.w().draw();
  EXPECT_EQ(f.in().model().marked_range(), (ByteRange{0, 3}));
  ime.replace_and_mark_text_in_range(std::nullopt, "\ud558", std::nullopt);
  f.w().draw();
  EXPECT_EQ(f.in().model().marked_range(), (ByteRange{0, 3}));
  ime.replace_text_in_range(std::nullopt, "\ud55c");
  f.w().draw();
  EXPECT_EQ(f.in().text(), "\ud55c");
  EXPECT_FALSE(f.in().model().marked_range());
  // The input method counts in UTF-16 units, so the caret after this one character is at 1, though
  // it is at byte 3 in the model.
  EXPECT_EQ(ime.selected_text_range(), (ui::Utf16Selection{{1, 1}, false}));
}

TEST(TextInputElement, PressesSelectByClickCountAndGeometryNeedsAFreshLayout) {
  Field f;
  f.set("one two\nthree", {0, 0});
  // Copied by value, because later draws replace the stored geometry. The point computed from it
  // stays usable, since the same text is set again each time.
  const auto box = *f.in().geometry().last_bounds();
  const float line = f.in().geometry().last_layout()->line_height;
  // The left edge of byte 5, the "w" of "two", at mid-row. The double click below therefore has to
  // find the word {4, 7} from a point inside it.
  const ui::Point second_word = box.origin + ui::Point{f.in().geometry().last_layout()->line(0).line->line().x_for_index(5), line / 2};
  f.w().simulate_mouse_down(second_word, ui::MouseButton::Left, 2);
  f.w().simulate_mouse_up(second_word, ui::MouseButton::Left, 2);
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{4, 7}));
  f.w().simulate_mouse_down(second_word, ui::MouseButton::Left, 3);
  f.w().simulate_mouse_up(second_word, ui::MouseButton::Left, 3);
  // A triple click takes the whole text, 13 bytes, and not just the clicked line.
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{0, 13}));
  // Below the last line is the end, above the first the start.
  EXPECT_EQ(f.in().geometry().index_for_point(f.in().model(), box.origin + ui::Point{1, 1000}), 13u);
  EXPECT_EQ(f.in().geometry().index_for_point(f.in().model(), box.origin + ui::Point{50, -5}), 0u);
  // Shift-click keeps the fixed end.
  f.set("one two\nthree", {13, 13});
  f.w().simulate_mouse_down(second_word, ui::MouseButton::Left, 1, {.shift = true});
  f.w().simulate_mouse_up(second_word, ui::MouseButton::Left, 1, {.shift = true});
  // The end at 13 is the fixed one, so the head moves to 5 and the selection is reversed.
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{5, 13}));
  EXPECT_TRUE(f.in().model().selection_reversed());
  // Up on the first row goes to 0, down on the last to the end.
  f.set("one two\nthree", {2, 2});
  f.keys("up");
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{0, 0}));
  f.set("one two\nthree", {10, 10});
  f.keys("down");
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{13, 13}));
  // Before the next paint the geometry answers nothing.
  f.edit([](TextInput& t, ui::Window& w, auto& c) {
    t.insert("x", &w, c);
    // Checked inside the callback, before edit() draws. The old layout no longer matches the text,
    // so both queries must return nothing instead of stale positions.
    EXPECT_FALSE(t.geometry().bounds_for_range(t.model(), {0, 1}, {0, 0}));
    EXPECT_FALSE(t.geometry().index_for_point(t.model(), {10, 10}));
  });
}

TEST(TextInputElement, GrowsToItsMaximumThenScrollsToTheCaret) {
  Field f(false, false, {800, 400});
  // An empty field is one row high, which gives the row height for this font and theme.
  const float line = f.in().geometry().last_bounds()->size.height;
  f.set("1\n2\n3");
  EXPECT_NEAR(f.in().geometry().last_bounds()->size.height, 3 * line, 0.5);
  std::string tall;
  for (int i = 0; i < 60; ++i) tall += "line\n";
  f.set(tall);
  // The cap depends on the window height: 0.7 * 400 - 90 = 190 px.
  const float max = 0.7f * 400 - 90;
  EXPECT_NEAR(f.in().geometry().last_bounds()->size.height, max, 0.5);
  EXPECT_GT(f.in().geometry().scroll_offset().y, 0);
  // The caret's row is the last visible one.
  EXPECT_NEAR(f.in().geometry().scroll_offset().y + max, f.in().geometry().last_layout()->content_height(), 0.5);
}

// The thumb: none while the text fits; otherwise the field's share of the
// text, never under 20 px, at the bottom edge with the caret on the last line.
TEST(TextInputElement, TheScrollThumbShowsTheVisibleShareOfAnOverflowingText) {
  Field f(false, false, {800, 400});
  // The thumb is recognised in the scene by its fill alone, so this colour and its alpha must
  // match what the element paints.
  ui::Rgba colour = widgets::current_theme().fg_1;
  colour.a = 0x66;
  // The trailing line feed adds an empty row, so one line gives two rows, which still fit. The
  // larger counts overflow.
  for (const int lines : {1, 60, 300}) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line\n";
    f.set(text);
    const ui::Bounds box = *f.in().geometry().last_bounds();
    const float content = f.in().geometry().last_layout()->content_height();
    std::vector<ui::Bounds> thumbs;
    for (const auto& c : f.w().window().scene().commands) {
      if (const auto* quad = std::get_if<ui::PaintQuad>(&c); quad && quad->background == ui::Fill{colour}) {
        thumbs.push_back(quad->bounds);
      }
    }
    if (content <= box.size.height) {
      EXPECT_TRUE(thumbs.empty()) << lines;
      continue;
    }
    ASSERT_EQ(thumbs.size(), 1u) << lines;
    // With a field 190 px high the 20 px floor takes over once the content passes 190 * 190 / 20 =
    // 1805 px.
    const float h = box.size.height, t = std::max(20.f, h * h / content);
    EXPECT_NEAR(thumbs[0].size.height, t, 0.5) << lines;
    EXPECT_NEAR(thumbs[0].size.width, 4, 0.01);
    EXPECT_NEAR(thumbs[0].right(), box.right(), 0.01);
    EXPECT_NEAR(thumbs[0].bottom(), box.bottom(), 0.5) << lines;
  }
}


// Focus moving elsewhere takes the caret away, not the text or the selection.
TEST(TextInputElement, OnlyAFocusedFieldPaintsItsCaret) {
  Field f;
  const widgets::Theme theme = widgets::current_theme();
  struct Painted {
    std::size_t carets = 0, selections = 0, rows = 0;
  };
  // Counts carets and selections by the theme colour they are filled with, and rows by their glyph
  // commands. Another quad filled with the plain foreground colour would be counted as a caret.
  const auto painted = [&] {
    Painted p;
    for (const auto& c : f.w().window().scene().commands) {
      if (const auto* quad = std::get_if<ui::PaintQuad>(&c); quad && quad->background == ui::Fill{theme.fg}) ++p.carets;
      if (const auto* path = std::get_if<ui::PaintPath>(&c); path && path->fill == ui::Fill{theme.selection}) {
        ++p.selections;
      }
      if (std::holds_alternative<ui::PaintGlyphs>(c)) ++p.rows;
    }
    return p;
  };
  f.set("one two", {3, 3});
  EXPECT_EQ(painted().carets, 1u);
  f.focus_root();
  const Painted unfocused = painted();
  EXPECT_EQ(unfocused.carets, 0u);
  EXPECT_GE(unfocused.rows, 1u);
  f.set("one two", {0, 3});
  f.focus_root();
  EXPECT_EQ(painted().selections, 1u);
  EXPECT_EQ(painted().carets, 0u);
}
TEST(TextInputElement, ANarrowerFieldRewrapsAndTheSelectionAndKeysFollowTheNewRows) {
  Field f;
  std::string text;
  // Words numbered without line feeds make one long paragraph, so every row break comes from
  // wrapping.
  for (int i = 0; i < 30; ++i) text += (i ? " word" : "word") + std::to_string(i);
  f.set(text, {4, text.size()});
  f.keys("up");
  const std::size_t wide_up = f.in().model().head();
  const float wide = f.in().geometry().last_layout()->content_height();
  f.set(text, {4, text.size()});
  // The revision shows whether the model was changed. Resizing may only redo the layout.
  const std::uint64_t revision = f.in().model().revision();
  f.set_width(150);
  // Only the width changed: the text and its selection stay, laid out in more rows.
  ASSERT_EQ(f.in().model().revision(), revision);
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{4, text.size()}));
  ASSERT_GT(f.in().geometry().last_layout()->content_height(), wide);
  f.keys("up");
  const std::size_t narrow_up = f.in().model().head();
  EXPECT_NE(narrow_up, wide_up);
  const InputLayout& laid = *f.in().geometry().last_layout();
  // Up must move by one row of the new wrapping, not by one of the wide rows. The row above the
  // end therefore lies one line height higher, at a different offset than before.
  EXPECT_NEAR(caret_point(laid, text.size()).y - caret_point(laid, narrow_up).y, laid.line_height, 0.5);
  f.keys("down");
  EXPECT_EQ(f.in().model().head(), text.size());
  // A press at the far end of a selection lands on it, under the new rows.
  f.set(text, {4, 40});
  const auto end = f.in().geometry().bounds_for_range(f.in().model(), {40, 40}, f.in().geometry().last_bounds()->origin);
  ASSERT_TRUE(end);
  EXPECT_EQ(f.in().model().selected_range(), (ByteRange{4, 40}));
  // Takes the box of an empty range at 40 and asks which offset lies there. One pixel down keeps
  // the point inside the row, and the round trip must give 40 again.
  EXPECT_EQ(f.in().geometry().index_for_point(f.in().model(), end->origin + ui::Point{0, 1}), 40u);
}

TEST(TextInputElement, ALongTextEditedEverywayLaysOutAsAFreshOneAndUndoesToItsStart) {
  Field f;
  std::string original;
  for (int i = 0; i < 300; ++i) original += "line " + std::to_string(i) + " with [image-" + std::to_string(i) + "] words\n";
  const auto at_line = [&](int n) { return f.in().text().find("line " + std::to_string(n) + " "); };
  f.set(original, {0, 0});
  auto& ime = f.w().input_method();
  const auto select = [&](std::size_t a, std::size_t b) {
    f.edit([&](TextInput& t, ui::Window& w, auto& c) {
      t.select_range({t.model().offset_to_utf16(a), t.model().offset_to_utf16(b)}, w, c);
    });
  };
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"typing inside a line", [&] { select(at_line(150) + 3, at_line(150) + 3); f.w().simulate_input("ab"); }},
      {"deleting back over a line feed", [&] { select(at_line(151), at_line(151)); f.keys("backspace backspace"); }},
      {"a line feed", [&] { f.keys("enter"); }},
      {"a composition", [&] {
         ime.replace_and_mark_text_in_range(std::nullopt, "\u314e", std::nullopt);
         f.w().draw();
         ime.replace_and_mark_text_in_range(std::nullopt, "\ud558", std::nullopt);
         f.w().draw();
         ime.replace_text_in_range(std::nullopt, "\ud55c");
       }},
      {"a selection across many lines replaced", [&] { select(at_line(10) + 2, at_line(200) + 4); f.w().simulate_input("Z"); }},
      {"the last line", [&] { f.keys("ctrl-end"); f.w().simulate_input("end"); }},
  };
  // Entry 0 is the starting text and entry n the text after step n, which is why the checks below
  // index it by step.
  std::vector<std::string> texts{original};
  for (const auto& step : steps) {
    step.run();
    f.w().draw();
    texts.push_back(f.in().text());
    const InputLayout& laid = *f.in().geometry().last_layout();
    // Shapes the same text again with the style, row height and wrap width the element used. Both
    // results must agree line by line in text, start offset and top, so a line after an edit that
    // kept its old offset or height fails here.
    const InputLayout fresh = shape_input_lines(f.in().text(), *laid.style, laid.chip_style ? &*laid.chip_style : nullptr,
                                                laid.line_height, laid.wrap, nullptr, std::nullopt,
                                                f.w().window().line_layout_cache());
    ASSERT_EQ(laid.size(), fresh.size()) << step.name;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(laid.line(i).line->text(), fresh.line(i).line->text()) << step.name << " line " << i;
      ASSERT_EQ(laid.line(i).start, fresh.line(i).start) << step.name << " line " << i;
      ASSERT_EQ(laid.line(i).top, fresh.line(i).top) << step.name << " line " << i;
    }
    EXPECT_EQ(laid.content_height(), fresh.content_height()) << step.name;
    const std::size_t head = f.in().model().head();
    EXPECT_EQ(caret_point(laid, head).y, caret_point(fresh, head).y) << step.name;
    // A press at the caret's box lands on the caret.
    const auto caret =
        f.in().geometry().bounds_for_range(f.in().model(), {head, head}, f.in().geometry().last_bounds()->origin);
    ASSERT_TRUE(caret) << step.name;
    EXPECT_EQ(f.in().geometry().index_for_point(f.in().model(), caret->origin + ui::Point{0, 1}), head) << step.name;
  }
  EXPECT_NE(texts[1].find("linabe 150"), std::string::npos);
  // Looked up after the fourth step, because the fifth replaces the range that holds the composed
  // character.
  EXPECT_NE(texts[4].find("\ud55c"), std::string::npos);
  EXPECT_TRUE(texts.back().ends_with("\nend"));
  // Back through every step to the start, then forward again.
  std::vector<std::string> seen{f.in().text()};
  // One step may take several undos, so every state on the way back is collected. The text after
  // each step must be among them, though states in between may appear too.
  while (!f.in().model().undo_stack().empty()) {
    f.keys("secondary-z");
    seen.push_back(f.in().text());
  }
  // The empty field before set() is never reached, since restoring a state adds no undo step.
  EXPECT_EQ(f.in().text(), original);
  for (const auto& text : texts) EXPECT_NE(std::ranges::find(seen, text), seen.end());
  while (!f.in().model().redo_stack().empty()) f.keys("secondary-shift-z");
  EXPECT_EQ(f.in().text(), texts.back());
}

// ---- the key map ----

TEST(KeyMap, EveryBindingReachesItsAction) {
  const auto table = binding_table();
  ASSERT_EQ(table.size(), 3u);
  std::size_t total = 0;
  for (const auto& group : table) total += group.size();
  // Adding or removing a binding means changing this count. The loop below covers the new entry
  // without further work, provided its context is one the setup knows.
  EXPECT_EQ(total, 58u);
  for (std::size_t g = 0; g < table.size(); ++g) {
    for (const auto& spec : table[g]) {
      Field f;
      f.set("some text", {4, 4});
      // Bindings for the input need it focused, with the menu word on the root for "menu > Input".
      // The others are tried with the root focused, so the input's own bindings cannot take the
      // key first.
      const bool in_input = spec.context == "Input" || spec.context == "menu > Input";
      const bool menu = spec.context.starts_with("menu");
      f.set_context(spec.context == "Onboarding" ? "Velmoran Onboarding" : menu ? "Velmoran menu" : "Velmoran");
      if (in_input) {
        f.focus_input();
      } else {
        f.focus_root();
      }
      std::optional<ui::Action> seen;
      auto observer = f.cx.app().observe_keystrokes([&](const ui::KeystrokeEvent& e, ui::Window&, ui::App&) {
        if (e.action) seen = e.action;
      });
      // Sends the keystroke as the loaded binding spells it, so the test presses what the binding
      // was parsed into.
      const std::string keystroke = ui::KeyBinding::load(spec.keystroke, spec.action)->keystroke().text();
      f.keys(keystroke);
      ASSERT_TRUE(seen) << spec.keystroke << " in " << spec.context;
      EXPECT_EQ(seen->name(), spec.action.name()) << spec.keystroke << " in " << spec.context;
      // The name alone is not enough: bindings can share an action type and differ in its fields,
      // as the Move actions do.
      EXPECT_TRUE(*seen == spec.action) << spec.keystroke << " in " << spec.context;
    }
  }
}

TEST(KeyMap, DeeperAndLaterBindingsWin) {
  {
    Field f;
    f.set_context("Velmoran Onboarding");
    f.focus_input();
    f.keys("enter");
    // The focused input lies deeper than the root, so its enter wins and adds a line feed. The
    // same key continues the onboarding once the root has the focus.
    EXPECT_EQ(f.in().text(), "\n");
    EXPECT_TRUE(f.host().reached.empty());
    f.focus_root();
    f.keys("enter");
    EXPECT_EQ(f.host().reached, std::vector<std::string>{"onboarding::Continue"});
  }
  {
    Field f;
    f.set("ab\ncd", {1, 1});
    f.set_context("Velmoran menu");
    f.focus_input();
    f.keys("down");
    // With the menu context on the root, plain down goes to the menu even while the input has the
    // focus, and the caret stays put. Shift-down still belongs to the input and extends the
    // selection to the same column one row down, byte 4.
    EXPECT_EQ(f.host().reached, std::vector<std::string>{"menu::Down"});
    EXPECT_EQ(f.in().model().selected_range(), (ByteRange{1, 1}));
    f.keys("shift-down");
    EXPECT_EQ(f.in().model().selected_range(), (ByteRange{1, 4}));
  }
  {
    Field f;
    f.keys("i");
    EXPECT_EQ(f.in().text(), "i");
    EXPECT_TRUE(f.host().reached.empty());
    // "[" and "]" reach the root, which types them into the focused input.
    f.keys("[ ]");
    EXPECT_EQ(f.host().reached, (std::vector<std::string>{"velmoran::ToggleSidebar", "velmoran::ToggleLog"}));
    f.host().reached.clear();
    f.focus_root();
    // The same letter is plain text while the input has the focus and a shortcut when it does not.
    f.keys("i");
    EXPECT_EQ(f.host().reached, std::vector<std::string>{"velmoran::FocusComposer"});
  }
}

TEST(KeyMap, MoveCannotBeBuiltFromJson) {
  ui::ActionRegistry registry;
  ASSERT_TRUE(registry.add<Move>());
  auto built = registry.build("input::Move", boost::json::value());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "input::Move cannot be built from JSON");
  // The second field counts only for vertical moves: Left with 1 and Left with 2 are equal, while
  // Vertical with 1 and with -1 differ, because the sign is the direction.
  EXPECT_EQ(ui::Action(Move{Motion::Left, 1, false}), ui::Action(Move{Motion::Left, 2, false}));
  EXPECT_FALSE(ui::Action(Move{Motion::Vertical, 1, false}) == ui::Action(Move{Motion::Vertical, -1, false}));
}

TEST(KeyMap, BadTextStopsStartUp) {
  auto table = binding_table();
  // An operator with nothing after it cannot be parsed as a context. The message tells which part
  // of the entry failed.
  table[0][0].context = "Input &&";
  EXPECT_EQ(build_binding_groups(table).error().message, "a key context");
  // Starts from a good table again, so the broken keystroke is the only error that can be
  // reported.
  table = binding_table();
  table[1][0].keystroke = "secondary-";
  EXPECT_EQ(build_binding_groups(table).error().message, "keystrokes");
}

}  // namespace
}  // namespace velmoran::desktop::input
