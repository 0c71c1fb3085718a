// Foreground delivery on the simulated Windows-shaped desktop: the front
// refused and given back, an owned dialog taking the input, another
// program's window refused, a partial insert, an unread queue, the
// element focus that must be confirmed before any key is sent, and a
// drag's front, start point and release.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/mouse.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using testing::SimDesktop;
using testing::SimNode;

struct SimForeground : ::testing::Test {
  std::shared_ptr<SimDesktop> sim = std::make_shared<SimDesktop>();
  DesktopServices services{sim, std::make_shared<velmoran::test_support::ManualClock>(true)};

  SimForeground() {
    for (WindowId id : {0x10, 0x20, 0x30}) {
      sim->windows.push_back({.id = id, .title = "App", .pid = static_cast<std::uint32_t>(id == 0x30 ? 9 : 7),
                              .rect = Rect{0, 0, 800, 600}});
    }
    sim->front = 0x20;  // the window in front before each delivery
  }
  std::string failure(const DeliveryResult& r) { return r ? "" : r.error().message(); }
};

TEST_F(SimForeground, TheFrontIsConfirmedTakenAndGivenBack) {
  // Delivered, and the window that was in front is in front again.
  auto r = deliver_keys_foreground(services, 0x10, "s", {"ctrl"});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(sim->sent.size(), 4u);
  EXPECT_EQ(sim->front, 0x20u);

  // Another program holds the foreground lock: nothing sent.
  sim->sent.clear();
  sim->foreground_locked = true;
  r = deliver_keys_foreground(services, 0x10, "a", {});
  EXPECT_EQ(failure(r),
            "foreground_unavailable: Windows did not confirm exact target HWND 0x10 for key delivery within 500 ms "
            "(actual foreground HWND 0x20). Windows refused the foreground change, usually because another window "
            "holds the foreground lock; no input was sent. Retry, or use background delivery where the target "
            "accepts it.");
  EXPECT_TRUE(sim->sent.empty());
  sim->foreground_locked = false;

  // The target's own dialog comes up: the input goes to it.
  sim->window(0x10).then_in_front = 0x11;
  sim->windows.push_back({.id = 0x11, .title = "Dialog", .pid = 7, .rect = Rect{0, 0, 200, 100}, .owner = 0x10});
  r = deliver_text_foreground(services, 0x10, "ok");
  EXPECT_TRUE(r) << failure(r);

  // Another program's window comes up instead: refused.
  sim->window(0x10).then_in_front = 0x30;
  sim->front = 0x20;
  sim->sent.clear();
  r = deliver_text_foreground(services, 0x10, "no");
  EXPECT_EQ(failure(r),
            "foreground_unavailable: exact target HWND 0x10 or a verified same-process owned window was not "
            "foreground while preparing text delivery (actual foreground HWND 0x30); no input was sent");
  EXPECT_TRUE(sim->sent.empty());
}

TEST_F(SimForeground, InputInFlightKeepsTheFrontWhereItIs) {
  // Two of four events inserted: the input may still arrive, so the front
  // stays with the target.
  sim->insert_limit = 2;
  auto r = deliver_keys_foreground(services, 0x10, "s", {"ctrl"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().not_restored, DeliveryTurn::inserted_unread);
  EXPECT_TRUE(failure(r).starts_with("SendInput inserted only 2 of 4 key events. Windows blocked the rest"))
      << failure(r);
  EXPECT_EQ(sim->front, 0x10u);

  // Nothing inserted: nothing in flight, the front goes back.
  sim->front = 0x20;
  sim->insert_limit = 0;
  r = deliver_keys_foreground(services, 0x10, "a", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().not_restored, std::nullopt);
  EXPECT_EQ(sim->front, 0x20u);

  // Sent but never read: stalled, never retried.
  sim->insert_limit.reset();
  sim->sent.clear();
  sim->window(0x10).reads_input = false;
  r = deliver_text_foreground(services, 0x10, std::string(20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().not_restored, DeliveryTurn::inserted_unread);
  EXPECT_TRUE(failure(r).starts_with("text_delivery_stalled: the target did not read text units 1..16 of 20 within "
                                     "2000 ms; 0 earlier units were read."))
      << failure(r);
  EXPECT_EQ(sim->sent.size(), 32u);  // the first chunk only
}

// A key the target never reads: refused as stalled, the front left with
// the target, and the drain's time-out in the log.
TEST_F(SimForeground, AKeyTheTargetNeverReadsIsLoggedAsAStalledDrain) {
  sim->window(0x10).reads_input = false;
  velmoran::log::Capture logged;
  auto r = deliver_keys_foreground(services, 0x10, "a", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().not_restored, DeliveryTurn::inserted_unread);
  EXPECT_TRUE(failure(r).starts_with("input_delivery_stalled: Windows did not confirm that the target read the key "
                                     "delivery input within 2000 ms."))
      << failure(r);
  EXPECT_EQ(sim->front, 0x10u);
  EXPECT_EQ(logged.messages(),
            std::vector<std::string>{"foreground input drain: target thread did not consume the sentinel within 2000 ms"});
}

// Another window comes to the front part way through the text: what was
// read is counted, the rest is never sent, and the front stays where the
// other window put it.
TEST_F(SimForeground, AWindowTakingTheFrontMidTextStopsTheRestAndKeepsItThere) {
  struct Case {
    bool reads;
    DeliveryTurn turn;
    std::size_t sent;
    const char* message;
  };
  const Case cases[] = {
      {true, DeliveryTurn::foreground_taken, 32,
       "foreign window holds the foreground: HWND 0x30 \"App\" (pid 9); 16 of 20 text units were read and the "
       "remaining 4 were not sent. Nothing was retried; the foreground owner must be closed or dismissed before the "
       "rest can be sent. Focus was not restored: another window took the foreground during the call, and the "
       "driver does not take it back."},
      {false, DeliveryTurn::inserted_unread, 32,
       "foreign window holds the foreground: HWND 0x30 \"App\" (pid 9); the target did not read text units 1..16 "
       "of 20 within 2000 ms; 0 earlier units were read. Those units were inserted and may still appear in another "
       "window. Nothing was retried; the foreground owner must be closed or dismissed before the rest can be sent. "
       "Focus was not restored: the target window stays in front so input it has not read yet cannot reach the "
       "previously foreground window. Bring that window back once the target settles."},
  };
  for (const auto& c : cases) {
    sim->front = 0x20;
    sim->sent.clear();
    sim->window(0x10).reads_input = c.reads;
    sim->front_after_sent = std::pair<std::size_t, WindowId>(32, 0x30);
    auto r = deliver_text_foreground(services, 0x10, std::string(20, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().not_restored, c.turn);
    EXPECT_EQ(failure(r), c.message);
    EXPECT_EQ(sim->sent.size(), c.sent);
    EXPECT_EQ(sim->front, 0x30u);
  }
}

// Names in the modifier list that are no modifier are dropped; a target
// already in front gets the key and keeps the front.
TEST_F(SimForeground, OnlyModifierNamesAreHeldAroundTheKey) {
  sim->front = 0x10;
  auto r = deliver_keys_foreground(services, 0x10, "s", {"q", "ctrl", "enter", "shift"});
  ASSERT_TRUE(r) << failure(r);
  const auto ctrl = *modifier_virtual_key("ctrl");
  const auto shift = *modifier_virtual_key("shift");
  const auto s = *resolve_key_name("s");
  std::vector<std::pair<std::uint32_t, bool>> got;
  for (const auto& e : sim->sent) got.emplace_back(e.keysym, e.down);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, bool>>{{ctrl.keysym, true},
                                                               {shift.keysym, true},
                                                               {s.keysym, true},
                                                               {s.keysym, false},
                                                               {shift.keysym, false},
                                                               {ctrl.keysym, false}}));
  EXPECT_EQ(sim->front, 0x10u);
}

// Without an attachment to the target's thread text goes in one insert,
// and a partial one counts events, not key events.
TEST_F(SimForeground, UnprovenTextCountsItsInsertInEvents) {
  sim->reading_confirmed = false;
  sim->insert_limit = 3;
  auto r = deliver_text_foreground(services, 0x10, "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(failure(r).starts_with("SendInput inserted only 3 of 6 events. Windows blocked the rest")) << failure(r);
  EXPECT_EQ(r.error().not_restored, DeliveryTurn::inserted_unread);
  EXPECT_EQ(sim->front, 0x10u);
}

// Paced text goes a character at a time: a pair of surrogates stays one
// character rather than two halves that cannot be typed alone.
TEST_F(SimForeground, PacedTextKeepsACharacterOutsideTheBasicPlaneWhole) {
  auto r = deliver_text_foreground(services, 0x10, "a\xF0\x9F\x98\x80" "b", 50);
  ASSERT_TRUE(r) << failure(r);
  ASSERT_EQ(sim->sent.size(), 6u);
  EXPECT_EQ(sim->sent[0].keysym, static_cast<std::uint32_t>('a'));
  EXPECT_EQ(sim->sent[2].keysym, 0x1000000u + 0x1f600);
  EXPECT_EQ(sim->sent[4].keysym, static_cast<std::uint32_t>('b'));
}

// A character no key stands for goes as text unless modifiers come with it.
TEST_F(SimForeground, ALoneCharacterWithoutAKeyIsTypedAsText) {
  struct Case {
    const char* key;
    std::vector<std::string> modifiers;
    const char* operation;
  };
  sim->foreground_locked = true;
  for (const auto& c : {Case{"!", {}, "text delivery"}, Case{"\xC3\xA9", {}, "text delivery"},
                        Case{"!", {"ctrl"}, "key delivery"}, Case{"a", {}, "key delivery"},
                        Case{"enter", {}, "key delivery"}}) {
    auto r = deliver_keys_foreground(services, 0x10, c.key, c.modifiers);
    EXPECT_NE(failure(r).find(fmt::format("for {} within 500 ms", c.operation)), std::string::npos)
        << c.key << ": " << failure(r);
  }
  sim->foreground_locked = false;
  auto typed = deliver_keys_foreground(services, 0x10, "!", {});
  ASSERT_TRUE(typed) << failure(typed);
  EXPECT_EQ(sim->sent.size(), 2u);
}

// A target whose thread never takes its activation: nothing is sent, the
// message names what its queue reports, and the front goes back.
TEST_F(SimForeground, AnActivationTheThreadNeverProcessesSendsNothing) {
  sim->window(0x10).processes_activation = false;
  auto r = deliver_keys_foreground(services, 0x10, "a", {});
  EXPECT_EQ(failure(r),
            "foreground_unavailable: HWND 0x10 is foreground for key delivery but its thread did not process the "
            "activation within 500 ms (its queue's active HWND 0x0, focus HWND 0x0); no input was sent. Target HWND "
            "0x10.");
  EXPECT_TRUE(sim->sent.empty());
  EXPECT_EQ(sim->front, 0x20u);
}

TEST_F(SimForeground, TheFrontIsAcceptedFromTheTargetItsDialogsAndOnceItClosesItsOwner) {
  sim->windows.push_back({.id = 0x11, .title = "Dialog", .pid = 7, .rect = Rect{0, 0, 200, 100}, .owner = 0x10});
  sim->windows.push_back({.id = 0x12, .title = "Hidden", .pid = 7, .visible = false, .rect = Rect{0, 0, 200, 100},
                          .owner = 0x11});
  sim->windows.push_back({.id = 0x13, .title = "Nested", .pid = 7, .rect = Rect{0, 0, 200, 100}, .owner = 0x12});
  sim->windows.push_back({.id = 0x31, .title = "Other", .pid = 9, .rect = Rect{0, 0, 200, 100}, .owner = 0x11});
  {
    ForegroundHold app(services, 0x10, "text delivery");
    EXPECT_TRUE(app.accepted(0x10));
    EXPECT_TRUE(app.accepted(0x11));        // its dialog
    EXPECT_TRUE(app.accepted(0x13));        // owned through a hidden window
    EXPECT_FALSE(app.accepted(0x12));       // not shown
    EXPECT_FALSE(app.accepted(0x31));       // another program's, though owned
    EXPECT_FALSE(app.accepted(0x20));       // the same program's, not owned
    EXPECT_FALSE(app.accepted(std::nullopt));
  }
  // The dialog is the target and closes (Enter on its default button): its
  // owner, now in front, takes the rest; nothing else does.
  ForegroundHold dialog(services, 0x11, "text delivery");
  std::erase_if(sim->windows, [](const auto& w) { return w.id == 0x11; });
  EXPECT_TRUE(dialog.accepted(0x10));
  EXPECT_FALSE(dialog.accepted(0x20));
  EXPECT_EQ(dialog.foreign_foreground_error(0x30, "3 of 9 text units were read and the remaining 6 were not sent."),
            "foreign window holds the foreground: HWND 0x30 \"App\" (pid 9); 3 of 9 text units were read and the "
            "remaining 6 were not sent. Nothing was retried; the foreground owner must be closed or dismissed before "
            "the rest can be sent.");
}

TEST_F(SimForeground, AnElementMustConfirmTheFocusBeforeAKeyIsSent) {
  auto field = std::make_shared<SimNode>();
  const FocusTarget target{SimDesktop::element_of(field), 3, std::nullopt};
  auto r = deliver_keys_foreground(services, 0x10, "a", {}, target);
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(sim->focused_node, field);

  struct Case {
    const char* what;
    std::optional<std::string> error;
    bool takes_focus;
    bool admitted;
    std::string message;
  };
  const std::string head = "foreground_unavailable: Windows did not confirm keyboard focus on exact UIA element [3] in HWND 0x10";
  for (const auto& c : std::vector<Case>{
           {"request failed", "Unspecified error (0x80004005)", true, true,
            head + "; UIA SetFocus failed: Unspecified error (0x80004005); no keyboard input was sent"},
           {"never confirmed", std::nullopt, false, true, head + "; no keyboard input was sent"},
           {"not admitted", std::nullopt, true, false,
            head + "; UIA SetFocus failed: missing admitted element; no keyboard input was sent"},
       }) {
    auto node = std::make_shared<SimNode>();
    node->focus_error = c.error;
    node->takes_focus = c.takes_focus;
    sim->sent.clear();
    sim->front = 0x20;
    r = deliver_text_foreground(services, 0x10, "hi", 0,
                                FocusTarget{c.admitted ? SimDesktop::element_of(node) : nullptr, 3, std::nullopt});
    EXPECT_EQ(failure(r), c.message) << c.what;
    EXPECT_TRUE(sim->sent.empty()) << c.what;
    EXPECT_EQ(sim->front, 0x20u) << c.what;
  }

  // With a click point the element is clicked when its own request is not
  // confirmed: focused by the click, the keys follow and the request's
  // error is not reported; an element never admitted is refused all the
  // same, after the click, with nothing typed.
  const auto keys = [&] {
    return std::ranges::count_if(sim->sent, [](const InputEvent& e) { return e.kind == InputEvent::Kind::key; });
  };
  const auto clicks = [&] {
    return std::ranges::count_if(sim->sent, [](const InputEvent& e) { return e.kind == InputEvent::Kind::button; });
  };
  auto refusing = std::make_shared<SimNode>();
  refusing->focus_error = "Unspecified error (0x80004005)";
  sim->click_focus = refusing;
  sim->sent.clear();
  r = deliver_text_foreground(services, 0x10, "hi", 0, FocusTarget{SimDesktop::element_of(refusing), 3, Point{40, 50}});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(clicks(), 2);
  EXPECT_EQ(keys(), 4);

  sim->sent.clear();
  r = deliver_text_foreground(services, 0x10, "hi", 0, FocusTarget{nullptr, 3, Point{40, 50}});
  EXPECT_EQ(failure(r), head + "; UIA SetFocus failed: missing admitted element; no keyboard input was sent");
  EXPECT_EQ(clicks(), 2);
  EXPECT_EQ(keys(), 0);

  // A row of the legacy walk is never asked to take the focus nor asked
  // whether it holds it, even when its click would give it the focus: it is
  // refused, after the click when it has a point.
  const std::string legacy_reason = "; UIA SetFocus failed: element is an MSAA element, not a UIA element";
  for (const std::optional<Point> click : {std::optional<Point>(), std::optional(Point{40, 50})}) {
    auto legacy = std::make_shared<SimNode>();
    legacy->takes_focus = true;
    sim->click_focus = legacy;
    sim->focused_node = nullptr;
    sim->sent.clear();
    r = deliver_text_foreground(services, 0x10, "hi", 0, FocusTarget{SimDesktop::element_of(legacy), 3, click, true});
    EXPECT_EQ(failure(r), head + legacy_reason + "; no keyboard input was sent");
    EXPECT_EQ(clicks(), click ? 2 : 0);
    EXPECT_EQ(keys(), 0);
    if (!click) {
      EXPECT_EQ(sim->focused_node, nullptr);
    }
  }
}

// A drag presses at the start, moves there in its steps and releases; in
// exact mode the target must take the front and hold the start point
// first, and a release the desktop refuses is named with where it stays.
// Held modifiers go down in the order named and come up in reverse around
// every click; a name that is no modifier costs nothing.
TEST_F(SimForeground, AClickHoldsItsModifiersAroundEveryPress) {
  using Kind = InputEvent::Kind;
  auto r = foreground_click(services, 0x10, 100, 50, 2, "right", {"ctrl", "bogus", "shift"},
                            ForegroundClickMode::activate_exact_target_keep_cursor);
  ASSERT_TRUE(r) << r.error().full();
  std::string shape;
  for (const auto& e : sim->sent) {
    if (e.kind == Kind::motion) shape += fmt::format("m{},{} ", e.x, e.y);
    if (e.kind == Kind::button) shape += fmt::format("b{}{} ", e.button, e.down ? "v" : "^");
    if (e.kind == Kind::key) shape += fmt::format("k{:x}{} ", e.virtual_key, e.down ? "v" : "^");
  }
  EXPECT_EQ(shape, "m100,50 k11v k10v m100,50 b3v b3^ m100,50 b3v b3^ k10^ k11^ ");
}

// The pointer goes back after a raised click, after an exact click only
// while it still sits by the click point (else the person moved it), and
// never after a click that keeps it.
TEST_F(SimForeground, AClickPutsThePointerBackAsItsModeSays) {
  using Mode = ForegroundClickMode;
  const struct {
    Mode mode;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
    std::string motions;
  } cases[] = {
      {Mode::raise_without_activation, {{300, 200}}, "m100,50 m100,50 m300,200 "},
      {Mode::raise_without_activation, std::nullopt, "m100,50 m100,50 "},
      {Mode::activate_exact_target, {{102, 48}}, "m100,50 m100,50 m102,48 "},
      {Mode::activate_exact_target, {{103, 50}}, "m100,50 m100,50 "},
      {Mode::activate_exact_target, {{300, 200}}, "m100,50 m100,50 "},
      {Mode::activate_exact_target_keep_cursor, {{101, 51}}, "m100,50 m100,50 "},
  };
  for (const auto& c : cases) {
    sim->sent.clear();
    sim->front = 0x20;
    sim->pointer = c.pointer;
    auto r = foreground_click(services, 0x10, 100, 50, 1, "left", {}, c.mode);
    ASSERT_TRUE(r) << r.error().full();
    std::string motions;
    for (const auto& e : sim->sent) {
      if (e.kind == InputEvent::Kind::motion) motions += fmt::format("m{},{} ", e.x, e.y);
    }
    EXPECT_EQ(motions, c.motions) << static_cast<int>(c.mode);
  }
}

TEST_F(SimForeground, ADragHoldsTheFrontAndTheStartAndSaysWhatStaysHeld) {
  using Kind = InputEvent::Kind;
  const auto shape = [&] {
    std::string out;
    for (const auto& e : sim->sent) {
      out += e.kind == Kind::motion ? fmt::format("m{},{} ", e.x, e.y) : fmt::format("b{}{} ", e.button, e.down ? "v" : "^");
    }
    sim->sent.clear();
    return out;
  };
  const auto failure = [](const Result<void>& r) { return r ? std::string() : r.error().full(); };
  auto r = foreground_drag(services, 0x10, {10, 10}, {50, 30}, 400, 4, "right", {}, true);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(shape(), "m10,10 b3v m20,15 m30,20 m40,25 m50,30 b3^ ");
  r = foreground_drag(services, 0x10, {10, 10}, {50, 30}, 400, 0, "left", {}, true);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(shape(), "m10,10 b1v m50,30 b1^ ") << "no steps: straight to the end";

  sim->front = 0x20;
  sim->foreground_locked = true;
  r = foreground_drag(services, 0x10, {10, 10}, {50, 30}, 0, 4, "left", {}, true);
  EXPECT_EQ(failure(r),
            "foreground_unavailable: Windows did not activate exact target HWND 0x10 (actual foreground HWND 0x20); "
            "no mouse input was sent");
  EXPECT_EQ(shape(), "");
  sim->foreground_locked = false;

  std::rotate(sim->windows.begin(), sim->windows.begin() + 2, sim->windows.end());  // 0x30 on top
  r = foreground_drag(services, 0x10, {10, 10}, {50, 30}, 0, 4, "left", {}, true);
  EXPECT_EQ(failure(r),
            "foreground_unavailable: the drag start (10,10) is covered by HWND 0x30, not target HWND 0x10; no mouse "
            "input was sent");
  EXPECT_EQ(shape(), "");
  std::rotate(sim->windows.begin(), sim->windows.begin() + 1, sim->windows.end());

  sim->insert_limit = 6;  // the press and four moves, then nothing
  r = foreground_drag(services, 0x10, {10, 10}, {50, 30}, 0, 4, "left", {}, true);
  EXPECT_EQ(failure(r),
            "SendInput did not insert the drag's button release after a retry; the button may still be held at "
            "screen (50,30), so the cursor was left there.");
}

// Held modifiers go down before the press and up after the release; when
// the desktop stops inserting part-way, the error names what was not sent
// or what may still be held, and nothing is sent after a short prelude.
TEST_F(SimForeground, ADragWithModifiersSaysWhereTheDesktopStoppedInserting) {
  struct Case {
    std::optional<std::size_t> limit;
    std::string shape;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "k11v k10v m10,10 b1v m50,30 b1^ k10^ k11^ m500,400 ", ""},
      {1, "k11v ", "SendInput inserted 1/2 modifier key presses; no mouse input was sent"},
      {3, "k11v k10v m10,10 ", "SendInput drag-prelude inserted 1/2 events"},
      {6, "k11v k10v m10,10 b1v m50,30 b1^ ",
       "SendInput did not insert the drag's modifier key releases after a retry; modifier keys may still be held."},
  };
  for (const auto& c : cases) {
    sim->sent.clear();
    sim->pointer = {{500, 400}};
    sim->insert_limit = c.limit;
    auto r = foreground_drag(services, 0x10, {10, 10}, {50, 30}, 0, 1, "left", {"ctrl", "shift"}, true);
    std::string shape;
    for (const auto& e : sim->sent) {
      if (e.kind == InputEvent::Kind::motion) shape += fmt::format("m{},{} ", e.x, e.y);
      if (e.kind == InputEvent::Kind::button) shape += fmt::format("b{}{} ", e.button, e.down ? "v" : "^");
      if (e.kind == InputEvent::Kind::key) shape += fmt::format("k{:x}{} ", e.virtual_key, e.down ? "v" : "^");
    }
    EXPECT_EQ(shape, c.shape) << "limit " << c.limit.value_or(0);
    EXPECT_EQ(r ? std::string() : r.error().full(), c.error) << "limit " << c.limit.value_or(0);
  }
}

TEST_F(SimForeground, ADragAtScreenPointsGoesToWhateverWindowLiesThere) {
  // 0x10 lies over the start point, above 0x20, and the raise lifts nothing.
  for (const WindowId front : {WindowId{0x20}, WindowId{0x30}}) {
    sim->front = front;
    sim->sent.clear();
    auto r = foreground_drag(services, 0x20, {10, 10}, {50, 30}, 0, 1, "left", {}, false);
    ASSERT_TRUE(r) << r.error().full();
    std::string shape;
    for (const auto& e : sim->sent) {
      shape += e.kind == InputEvent::Kind::motion ? fmt::format("m{},{} ", e.x, e.y)
                                                  : fmt::format("b{}{} ", e.button, e.down ? "v" : "^");
    }
    EXPECT_EQ(shape, "m10,10 b1v m50,30 b1^ ") << "in front before: " << front;
  }
}

}  // namespace
}  // namespace quv::desktop
