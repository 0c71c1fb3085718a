// The keyboard, scroll and drag tools without a display: their readers,
// the text routes' verdicts and refusals on the simulated Windows-shaped
// desktop, and the drag's pace and trail.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>


#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/desktop/text_input.hpp"
#include "driver/input/key_prep.hpp"
#include "driver/input/sim_test_support.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::input {
namespace {

using boost::json::parse;
using boost::json::serialize;
using desktop::testing::SimDesktop;
using desktop::testing::SimNode;

std::string text_of(const ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }

TEST(KeyNames, OnlyTheEightModifierNamesGroupAsModifiers) {
  for (const char* name : {"ctrl", "Ctrl", "CTRL", "Control", "shift", "alt", "win", "windows", "cmd", "COMMAND"}) {
    EXPECT_TRUE(is_modifier_name(name)) << name;
  }
  for (const char* name : {" ctrl", "meta", "option", "menu", "", "a"}) EXPECT_FALSE(is_modifier_name(name)) << name;
  const std::vector<std::string> keys{"ctrl", "a", "Shift", "b"};
  EXPECT_EQ(modifier_keys(keys), (std::vector<std::string>{"ctrl", "Shift"}));
  EXPECT_EQ(non_modifier_keys(keys), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(non_modifier_keys({"ctrl", "shift"}).empty());
}

TEST(TextInput, TheInsertedPartIsWhatLiesBetweenTheCommonEnds) {
  struct Case {
    const char* before;
    const char* after;
    const char* inserted;
  } cases[] = {{"ab", "aXYb", "XY"},      {"", "he", "he"},        {"hello", "hello", ""},
               {"a\r\nb", "a\r\nxb", "x"}, {"\u00e9", "\u00e9\u00e9", "\u00e9"}, {"aa", "aaa", "a"},
               {"abc", "", ""},           {"x\u00e9y", "x\u00e8y", "\u00e8"}};
  for (const auto& c : cases) EXPECT_EQ(desktop::inserted_text(c.before, c.after), c.inserted) << c.after;
}

TEST(DragPace, ReadsDefaultsAndHoldsThePublishedBounds) {
  struct Case {
    const char* arguments;
    std::uint64_t duration;
    std::uint64_t steps;
  } cases[] = {{"{}", 500, 20},
               {R"({"duration_ms":-5,"steps":2.5})", 500, 20},
               {R"({"duration_ms":"300","steps":"4"})", 500, 20},
               {R"({"duration_ms":0,"steps":0})", 0, 1},
               {R"({"duration_ms":9223372036854775808,"steps":18446744073709551615})", 10000, 200},
               {R"({"duration_ms":700,"steps":7})", 700, 7}};
  for (const auto& c : cases) {
    const auto pace = drag_pace(parse(c.arguments));
    EXPECT_EQ(pace.duration_ms, c.duration) << c.arguments;
    EXPECT_EQ(pace.steps, c.steps) << c.arguments;
  }
}

// The agent cursor's commands, with the time each arrived.
struct RecordingOverlay final : ActionOverlay {
  bool cursor_enabled(std::string_view name) override { return name == "run"; }
  void set_pressed(std::string_view, bool pressed) override { calls.push_back(pressed ? "down" : "up"); }
  void snap_to(std::string_view, double x, double y, double) override {
    calls.push_back(fmt::format("{:.2f},{:.2f}", x, y));
    times.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> times;
};

TEST(DragTrail, FollowsThePathAtTheDragsPace) {
  RecordingOverlay overlay;
  engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    co_await drag_cursor_trail(overlay, "run", 0, 0, 100, 40, 500, 20);
  });
  ASSERT_EQ(overlay.calls.size(), 23u);
  EXPECT_EQ(overlay.calls.front(), "down");
  EXPECT_EQ(overlay.calls[1], "11.31,11.31");
  EXPECT_EQ(overlay.calls[2], "16.31,13.31");
  EXPECT_EQ(overlay.calls[21], "111.31,51.31");
  EXPECT_EQ(overlay.calls.back(), "up");
  // Twenty pauses of 25 ms: never less than half a second from first to last.
  EXPECT_GE(overlay.times.back() - overlay.times.front(), std::chrono::milliseconds(500));

  RecordingOverlay quiet;
  engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    co_await drag_cursor_trail(quiet, "", 0, 0, 1, 1, 500, 20);
    co_await drag_cursor_trail(quiet, "hidden", 0, 0, 1, 1, 500, 20);
  });
  EXPECT_TRUE(quiet.calls.empty());
}

// The simulated desktop with one editable element in a snapshot.
struct SimKeys : simulated::SimInputTest {
  ToolResult type(const std::string& arguments) {
    auto tool = make_type_text_tool(services());
    return caller.call(*tool, arguments);
  }
};

TEST_F(SimKeys, AnElementsValueIsAppendedToAndReadBack) {
  add_window(5, 10, "Edit");
  add_window(6, 11, "Chrome_WidgetWin_1");
  node->props.value = "ab";
  auto r = type(R"({"pid":10,"text":"x\u00e9z","element_token":")" + token(5, 10) + R"("})");
  EXPECT_EQ(text_of(r), "\u2705 Wrote 3 char(s) on pid 10 via UIA ValuePattern (element_index=[1]; verify: confirmed).");
  EXPECT_EQ(serialize(*r.structured),
            R"({"path":"ax","characters":3,"verified":true,"verify":"confirmed","effect":"confirmed"})");
  EXPECT_EQ(node->props.value, "abx\u00e9z");

  // A renderer behind an echoing accessibility layer: sent, not confirmed.
  r = type(R"({"pid":11,"text":"q","element_token":")" + token(6, 11) + R"("})");
  EXPECT_TRUE(text_of(r).starts_with("\U0001F4E8 Sent (unverified) 1 char(s) on pid 11 via UIA ValuePattern "
                                     "(element_index=[1]; verify: confirmed). \u2014 Electron/web surface"))
      << text_of(r);
  EXPECT_EQ(r.structured->at("escalation").at("recommended"), "px");
  EXPECT_EQ(r.structured->at("effect"), "unverifiable");

  // A provider that publishes late: pending, no escalation.
  node->text_write_lags = true;
  r = type(R"({"pid":10,"text":"q","element_token":")" + token(5, 10) + R"("})");
  EXPECT_EQ(text_of(r),
            "\U0001F4E8 Accepted (verification pending) 1 char(s) on pid 10 via UIA ValuePattern (element_index=[1]; "
            "verify: pending). \u2014 the provider may publish its new value only after this call returns. Take a "
            "fresh snapshot before retrying.");
  EXPECT_EQ(serialize(*r.structured),
            R"({"path":"ax","characters":1,"verified":false,"verify":"pending","effect":"unverifiable"})");
}

TEST_F(SimKeys, AnElementWhoseValueCannotBeReadIsNeverOverwritten) {
  add_window(5, 10, "Edit");
  node->text_write_lags = false;
  auto r = type(R"({"pid":10,"text":"agent","element_token":")" + token(5, 10) + R"("})");
  // The value write declined; the caret insert that follows finds no text either.
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r), "the element is not editable text");
  EXPECT_EQ(node->props.value, std::nullopt);
}

TEST_F(SimKeys, TextForTheFocusedFieldIsReadBackAndALostTailTypedAgain) {
  add_window(5, 10, "Edit");
  auto field = std::make_shared<SimNode>();
  field->props.value = "say ";
  field->insert_keeps = {2};  // the field takes "he" of "hello"
  sim->focused_fields[5] = field;
  auto r = type(R"({"pid":10,"text":"hello</parameter>","delay_ms":5000})");
  EXPECT_EQ(field->props.value, "say hello");
  EXPECT_EQ(text_of(r),
            "\U0001F4E8 Sent 5 char(s) to pid 10 via PostMessage (200ms delay; the field changed and now contains the "
            "requested text, but the insertion point is not known). Take a fresh snapshot to verify the intended "
            "final value before retrying.");
  EXPECT_EQ(serialize(*r.structured),
            R"({"path":"key_events","characters":5,"verified":false,"verify":"changed_contains","effect":"unverifiable"})");

  // The same text again leaves a field that already held it unchanged.
  field->props.value = "hello";
  field->insert_keeps = {0};
  r = type(R"({"pid":10,"text":"hello"})");
  EXPECT_EQ(r.structured->at("verify"), "unchanged");
  EXPECT_EQ(r.structured->at("escalation").at("recommended"), "foreground");
}

// An empty focused document in front takes the text whole; a write whose
// check failed afterwards is reported as unknown, to be looked at before any
// retry, and the text is not typed again by keys.
TEST_F(SimKeys, AFocusedDocumentIsWrittenWholeOrReportedUnverifiedWithoutRetyping) {
  add_window(5, 10, "Notes");
  const auto document = std::make_shared<SimNode>();
  document->props.control_type = "Document";
  document->props.enabled = true;
  sim->focused_fields[5] = document;
  // A clock that stands still: instant waits would expire the write's
  // deadline before the write began.
  desktop::DesktopServices timed{sim, std::make_shared<velmoran::test_support::ManualClock>()};
  auto tool = make_type_text_tool({store, nullptr, [&]() -> desktop::DesktopServices& { return timed; }, pool.executor()});
  struct Case {
    bool caret_stays;
    std::string text;
    std::string structured;
  } cases[] = {
      {false, "Wrote and verified 3 character(s) in the focused Document; caret is at the document end.",
       R"({"path":"ax","characters":3,"verified":true,"verify":"confirmed","effect":"confirmed"})"},
      {true,
       "Focused Document text may have been written but could not be verified (TextPattern caret was not at the "
       "document end after dispatch). Inspect the current document before retrying.",
       R"({"path":"ax","characters":3,"verified":false,"verify":"unverifiable","effect":"unverifiable","retryable":false})"},
  };
  for (const auto& c : cases) {
    document->props.value = "";
    document->caret = 0;
    document->caret_stays = c.caret_stays;
    document->inserts.clear();
    sim->focused_node = document;
    sim->front = 5;
    auto r = caller.call(*tool, R"({"pid":10,"text":"h\u00e9!","delivery_mode":"foreground"})");
    EXPECT_FALSE(r.error()) << text_of(r);
    EXPECT_EQ(text_of(r), c.text);
    EXPECT_EQ(serialize(*r.structured), c.structured);
    EXPECT_EQ(document->props.value, "h\u00e9!");
    EXPECT_TRUE(document->inserts.empty());
    EXPECT_TRUE(sim->sent.empty());
  }
}

TEST_F(SimKeys, ADelayThatIsNoWholeNonNegativeNumberMeansNone) {
  add_window(5, 10, "Edit");
  for (const std::string delay : {"-5", "2.5", "\"9\"", "null", "7"}) {
    auto field = std::make_shared<SimNode>();
    field->props.value = "say ";
    field->insert_keeps = {1};
    sim->focused_fields[5] = field;
    auto r = type(R"({"pid":10,"text":"hi","delay_ms":)" + delay + "}");
    const std::string expected = delay == "7" ? "(7ms delay;" : "(0ms delay;";
    EXPECT_NE(text_of(r).find(expected), std::string::npos) << delay << ": " << text_of(r);
  }
}

TEST_F(SimKeys, SurfacesThatDropBackgroundTextAreRefusedBeforeAnythingIsSent) {
  add_window(5, 10, "ConsoleWindowClass");
  add_window(6, 11, "HwndWrapper[App;;1]");
  add_window(7, 12, "Edit");  // no focused field
  for (const auto& [arguments, cls] :
       std::vector<std::pair<std::string, std::string>>{{R"({"pid":10,"text":"ls"})", "ConsoleWindowClass"},
                                                        {R"({"pid":11,"text":"a"})", "HwndWrapper[App;;1]"},
                                                        {R"({"pid":12,"text":"a"})", "Edit"}}) {
    auto r = type(arguments);
    EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << arguments;
    EXPECT_EQ(r.structured->at("target_class"), boost::json::value(cls));
    EXPECT_EQ(r.structured->at("event_kind"), "text_input");
  }
  EXPECT_EQ(text_of(type(R"({"pid":10})")), "Missing required string field: text");
  EXPECT_EQ(text_of(type(R"({"text":"a"})")), "Missing required integer field: pid");
  EXPECT_EQ(text_of(type(R"({"text":"a","pid":-3})")), "Missing required integer field: pid");
  EXPECT_EQ(text_of(type(R"({"text":"a","pid":99})")), "No windows found for pid 99. Provide window_id.");
  EXPECT_EQ(text_of(type(R"({"text":"a","pid":10,"x":1,"y":2,"element_token":")" + token(5, 10) + R"("})")),
            "Pass either element_token (ax) or x,y (px) to type_text, not both.");
}

TEST_F(SimKeys, HotkeyReadsItsKeysBeforeAnyTarget) {
  auto tool = make_hotkey_tool(services());
  struct Case {
    const char* arguments;
    const char* text;
  } cases[] = {
      {R"({"keys":["ctrl"],"pid":1})", "keys must include at least one non-modifier key."},
      {R"({"keys":"ctrl+c","pid":1})", "Missing required array field keys."},
      {R"({"keys":[],"pid":1})", "keys must be a non-empty array of strings."},
      {R"({"keys":["ctrl",5],"pid":1})", "keys must be a non-empty array of strings."},
      {R"({"modifiers":["ctrl"],"pid":1})", "Missing required array field keys."},
      {R"({"keys":["ctrl","s"]})", "Missing required integer field: pid"},
      {R"({"key":"c","modifiers":["ctrl",5],"pid":77})", "No windows found for pid 77. Provide window_id."},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(caller.call(*tool, c.arguments)), c.text) << c.arguments;
  EXPECT_NE(text_of(caller.call(*tool, R"({"keys":["enter"],"scope":"desktop"})"))
                .find("hotkey.keys must contain at least two keys"),
            std::string::npos);
}

// The keys pressed are the modifiers and the last other name; the messages
// name every key as given. A desktop scope beside a pid is window scope,
// and x without y is no pixel form.
TEST_F(SimKeys, HotkeyPressesTheLastKeyUnderItsModifiersAndNamesTheKeysAsGiven) {
  auto tool = make_hotkey_tool(services());
  add_window(5, 10, "Edit");
  sim->front = 5;
  using Keys = std::vector<std::pair<std::uint16_t, bool>>;  // virtual key, down
  struct Case {
    const char* arguments;
    const char* text;
    Keys keys;
  } cases[] = {
      {R"({"keys":["ctrl","a","b"],"pid":10,"delivery_mode":"foreground"})",
       "\u2705 Pressed ctrl+a+b on pid 10 via SendInput (Win32 target).",
       {{0x11, true}, {0x42, true}, {0x42, false}, {0x11, false}}},
      {R"({"key":"c","modifiers":["ctrl",5],"pid":10,"delivery_mode":"foreground"})",
       "\u2705 Pressed ctrl+c on pid 10 via SendInput (Win32 target).",
       {{0x11, true}, {0x43, true}, {0x43, false}, {0x11, false}}},
      {R"({"keys":["CTRL","Shift","t"],"scope":"desktop","pid":10,"x":5,"delivery_mode":"foreground"})",
       "\u2705 Pressed CTRL+Shift+t on pid 10 via SendInput (Win32 target).",
       {{0x11, true}, {0x10, true}, {0x54, true}, {0x54, false}, {0x10, false}, {0x11, false}}},
  };
  for (const auto& c : cases) {
    sim->sent.clear();
    EXPECT_EQ(text_of(caller.call(*tool, c.arguments)), c.text) << c.arguments;
    Keys sent;
    for (const auto& e : sim->sent) {
      EXPECT_EQ(e.kind, desktop::InputEvent::Kind::key) << c.arguments;
      sent.emplace_back(e.virtual_key, e.down);
    }
    EXPECT_EQ(sent, c.keys) << c.arguments;
  }
}

// The pixel form clicks its pixel first: in the foreground the keys follow
// by real input; in the background the click stays and the keys are
// refused. Desktop scope presses into the window in front and says so.
TEST_F(SimKeys, HotkeyPixelFormClicksFirstAndDesktopScopeNamesEveryKey) {
  auto tool = make_hotkey_tool(services());
  add_window(5, 10, "Edit");
  sim->front = 5;
  const auto split = [&] {
    std::pair<std::size_t, std::vector<std::pair<std::uint16_t, bool>>> out;  // buttons, keys
    for (const auto& e : sim->sent) {
      if (e.kind == desktop::InputEvent::Kind::button) ++out.first;
      if (e.kind == desktop::InputEvent::Kind::key) out.second.emplace_back(e.virtual_key, e.down);
    }
    return out;
  };
  caller.options.native_window_pixels = true;  // no screenshot to read the pixel off

  sim->sent.clear();
  auto r = caller.call(*tool, R"({"keys":["ctrl","v"],"pid":10,"x":5,"y":6,"delivery_mode":"foreground"})");
  EXPECT_EQ(text_of(r), "\u2705 Pressed ctrl+v on pid 10 via SendInput (Win32 target).");
  auto [buttons, keys] = split();
  EXPECT_GT(buttons, 0u) << "the pixel is clicked before the keys";
  EXPECT_EQ(keys, (std::vector<std::pair<std::uint16_t, bool>>{{0x11, true}, {0x56, true}, {0x56, false}, {0x11, false}}));
  ASSERT_FALSE(sim->sent.empty());
  EXPECT_EQ(sim->sent.front().kind == desktop::InputEvent::Kind::key, false) << "the click comes first";

  sim->sent.clear();
  r = caller.call(*tool, R"({"keys":["ctrl","v"],"pid":10,"x":5,"y":6})");
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << text_of(r);
  EXPECT_TRUE(split().second.empty()) << "no key follows a background pixel click";

  EXPECT_EQ(text_of(caller.call(*tool, R"({"keys":["ctrl","v"],"pid":10,"x":5,"y":6,"element_token":")" +
                                           token(5, 10) + R"("})")),
            "Pass either element_token (ax) or x,y (px) to hotkey, not both.");
  caller.options.native_window_pixels = false;

  sim->sent.clear();
  r = caller.call(*tool, R"({"keys":["Ctrl","meta"],"scope":"desktop"})");
  EXPECT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "Sent Ctrl+meta to the foreground application (scope:desktop).");
  EXPECT_EQ(serialize(*r.structured),
            R"({"scope":"desktop","path":"SendInput","keys":["Ctrl","meta"],"effect":"unverifiable"})");
  EXPECT_EQ(split().second.size(), 4u) << "meta is the main key under ctrl";
}

// In the foreground the keys go to the element of the token, focused
// first; a XAML window takes its accelerators through an element that lists
// them, whatever the delivery choice, and says so when none does.
TEST_F(SimKeys, HotkeyFocusesItsElementAndFindsXamlAccelerators) {
  auto tool = make_hotkey_tool(services());
  add_window(5, 10, "Edit");
  sim->front = 5;
  auto r = caller.call(*tool, R"({"keys":["ctrl","a"],"pid":10,"delivery_mode":"foreground","element_token":")" +
                                  token(5, 10) + R"("})");
  EXPECT_EQ(text_of(r), "\u2705 Pressed ctrl+a on pid 10 via SendInput (Win32 target).");
  EXPECT_EQ(sim->focused_node, node);
  EXPECT_EQ(sim->sent.size(), 4u);

  // The accelerator search is bounded by a deadline on the clock: a clock
  // that never moves by itself lets it finish.
  DesktopServices waiting{sim, std::make_shared<velmoran::test_support::ManualClock>()};
  tool = make_hotkey_tool({store, nullptr, [&]() -> DesktopServices& { return waiting; }, pool.executor()});
  sim->windows.clear();
  add_window(7, 12, "WinUIDesktopWin32WindowClass");
  node->actions = {{"click", ";;<Primary>s"}};
  sim->sent.clear();
  for (const char* mode : {"background", "foreground"}) {
    r = caller.call(*tool, fmt::format(R"({{"keys":["ctrl","s"],"pid":12,"delivery_mode":"{}"}})", mode));
    EXPECT_EQ(text_of(r), "\u2705 Pressed ctrl+s on pid 12 via UIA InvokePattern/TogglePattern (XAML / UWP target).")
        << mode;
  }
  EXPECT_TRUE(sim->sent.empty());
  r = caller.call(*tool, R"({"keys":["ctrl","shift","q"],"pid":12})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r),
            "hotkey on a modern XAML / UWP target (pid 12, hwnd 7) could not find a UIA AcceleratorKey or "
            "`(Ctrl+X)`-style name hint matching `ctrl+shift+q` (scanned 1 element(s)). PostMessage WM_KEYDOWN/UP is "
            "ignored by this target's input pipeline. Common cause: the action is nested behind a closed menu (e.g. "
            "modern Notepad's Save under the File menu) \u2014 its element isn't in the visible subtree until the menu "
            "is opened. Call `get_window_state(pid=12, window_id=7)` to inspect available UIA actions, then use an "
            "exposed accelerator or `click` the matching element directly.");
}

// press_key reads its key, pid and target before anything is sent; a key
// held under modifiers names only the key, and non-string modifiers are
// passed over. A desktop scope beside a pid is window scope; alone it goes
// to the window in front whatever else the call carries.
TEST_F(SimKeys, PressKeyReadsItsTargetFirstAndNamesOnlyTheKey) {
  auto tool = make_press_key_tool(services());
  add_window(5, 10, "Edit");
  sim->front = 5;
  const struct {
    std::string arguments;
    std::string text;
  } refusals[] = {
      {R"({"pid":10})", "Missing required string field: key"},
      {R"({"key":5,"pid":10})", "Missing required string field: key"},
      {R"({"key":"a"})", "Missing required integer field: pid"},
      {R"({"key":"a","pid":77})", "No windows found for pid 77. Provide window_id."},
      {R"({"key":"a","pid":10,"x":1,"y":2,"element_token":")" + token(5, 10) + R"("})",
       "Pass either element_token (ax) or x,y (px) to press_key, not both."},
  };
  for (const auto& c : refusals) {
    const auto r = caller.call(*tool, c.arguments);
    EXPECT_TRUE(r.error()) << c.arguments;
    EXPECT_EQ(text_of(r), c.text) << c.arguments;
  }
  EXPECT_TRUE(sim->sent.empty());

  using Keys = std::vector<std::pair<std::uint16_t, bool>>;  // virtual key, down
  const struct {
    const char* arguments;
    Keys keys;
  } pressed[] = {
      {R"({"key":"a","modifiers":["ctrl",5,"shift"],"pid":10,"delivery_mode":"foreground"})",
       {{0x11, true}, {0x10, true}, {0x41, true}, {0x41, false}, {0x10, false}, {0x11, false}}},
      {R"({"key":"a","modifiers":"ctrl","pid":10,"delivery_mode":"FOREGROUND"})", {{0x41, true}, {0x41, false}}},
      {R"({"key":"a","scope":"desktop","pid":10,"delivery_mode":"foreground"})", {{0x41, true}, {0x41, false}}},
  };
  for (const auto& c : pressed) {
    sim->sent.clear();
    const auto r = caller.call(*tool, c.arguments);
    EXPECT_EQ(text_of(r), "\u2705 Sent a via SendInput on pid 10 (delivery_mode:foreground).") << c.arguments;
    EXPECT_FALSE(r.structured) << c.arguments;
    Keys sent;
    for (const auto& e : sim->sent) sent.emplace_back(e.virtual_key, e.down);
    EXPECT_EQ(sent, c.keys) << c.arguments;
  }

  sim->sent.clear();
  const auto r = caller.call(*tool, R"({"key":"a","modifiers":["shift"],"scope":"desktop","delivery_mode":"background",)"
                                    R"("x":3,"y":4,"element_token":")" +
                                        token(5, 10) + R"("})");
  EXPECT_EQ(text_of(r), "Sent a to the foreground application (scope:desktop).");
  EXPECT_EQ(serialize(*r.structured), R"({"scope":"desktop","path":"SendInput","key":"a","effect":"unverifiable"})");
  EXPECT_EQ(sim->sent.size(), 4u);
  EXPECT_EQ(sim->focused_node, nullptr);  // the token was not read
}

// Notes where the keys send the caller's agent cursor.
struct GlideOverlay final : ActionOverlay {
  void begin_action(std::string_view name, std::string_view, WindowId window) override {
    calls.push_back(fmt::format("pin {} {}", name, window));
  }
  boost::asio::awaitable<void> animate_cursor_for_action(std::string name, double x, double y,
                                                         std::optional<desktop::ScreenRect>) override {
    calls.push_back(fmt::format("glide {} {} {}", name, x, y));
    co_return;
  }
  std::optional<std::pair<double, double>> recorded_position(std::string_view name) override {
    if (recorded && name == "run") return recorded;
    return std::nullopt;
  }
  std::optional<std::pair<double, double>> recorded;
  std::vector<std::string> calls;
};

// The keys glide only a cursor the caller's session names: to where it was
// last put, else the middle of the window in front, else the pointer; with
// none of these nothing moves.
TEST_F(SimKeys, KeysGlideTheSessionsCursorToWhereTheyLand) {
  add_window(5, 10, "Edit");
  sim->front = 5;
  using Place = std::optional<std::pair<double, double>>;
  using Pointer = std::optional<std::pair<std::int32_t, std::int32_t>>;
  const struct {
    const char* arguments;
    Place recorded;
    desktop::Rect frame;
    Pointer pointer;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"key":"a","scope":"desktop","cursor_id":"c2"})", Place{{1, 2}}, {10, 20, 810, 620}, {}, {}},
      {R"({"key":"a","scope":"desktop","session":"","cursor_id":"c2"})", {}, {10, 20, 810, 620}, {}, {}},
      {R"({"key":"a","scope":"desktop","session":"run"})", {}, {10, 20, 810, 620}, {}, {"pin run 5", "glide run 410 320"}},
      {R"({"key":"a","scope":"desktop","session":"run"})", Place{{7.5, 8}}, {10, 20, 810, 620}, {},
       {"pin run 5", "glide run 7.5 8"}},
      // A minimised window's frame is empty or turned over.
      {R"({"key":"a","scope":"desktop","session":"run"})", {}, {100, 100, 100, 100}, Pointer{{30, 40}},
       {"pin run 5", "glide run 30 40"}},
      {R"({"key":"a","scope":"desktop","session":"run"})", {}, {200, 200, 100, 100}, Pointer{{30, 40}},
       {"pin run 5", "glide run 30 40"}},
      {R"({"key":"a","scope":"desktop","session":"run"})", {}, {100, 100, 100, 100}, {}, {}},
  };
  for (const auto& c : cases) {
    auto overlay = std::make_shared<GlideOverlay>();
    overlay->recorded = c.recorded;
    sim->window(5).rect = c.frame;
    sim->pointer = c.pointer;
    auto s = services();
    s.overlay = overlay;
    const auto r = caller.call(*make_press_key_tool(s), c.arguments);
    EXPECT_FALSE(r.error()) << c.arguments << ": " << text_of(r);
    EXPECT_EQ(overlay->calls, c.calls) << c.arguments;
  }
}

// A failed delivery is its text; only focus left with the target says so
// in the structured content too.
TEST(KeyDelivery, AFailureSaysWhetherTheFocusWasLeftBehind) {
  const auto plain = delivery_error_result({velmoran::Error("the keys were not read")});
  EXPECT_TRUE(plain.error());
  EXPECT_EQ(text_of(plain), "the keys were not read");
  EXPECT_FALSE(plain.structured);

  const auto left = delivery_error_result({velmoran::Error("the keys were not read"), desktop::DeliveryTurn::foreground_taken});
  EXPECT_TRUE(left.error());
  EXPECT_EQ(text_of(left), "the keys were not read Focus was not restored: another window took the foreground during "
                           "the call, and the driver does not take it back.");
  ASSERT_TRUE(left.structured);
  EXPECT_EQ(serialize(*left.structured), R"({"foreground_restored":false})");
}

// Keys in the background go to their element once it holds the focus; a
// focus that fails, or a legacy row that cannot take it, sends nothing.
TEST_F(SimKeys, BackgroundKeysFocusTheirElementFirst) {
  add_window(5, 10, "Edit");
  auto tool = make_press_key_tool(services());
  const std::string press = R"({"key":"a","pid":10,"element_token":")";
  auto r = caller.call(*tool, press + token(5, 10) + R"("})");
  EXPECT_EQ(text_of(r), "posted input is not available on this desktop");
  EXPECT_EQ(sim->focused_node, node);

  sim->focused_node.reset();
  node->focus_error = "E_ACCESSDENIED";
  r = caller.call(*tool, press + token(5, 10) + R"("})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r), "E_ACCESSDENIED");
  EXPECT_EQ(sim->focused_node, nullptr);

  sim->window(5).legacy = std::make_shared<desktop::testing::SimLegacyNode>();
  const snapshots::SnapshotRow legacy{snapshots::RowKind::legacy, sim->legacy_object(5).value().object, 40, 50, true};
  auto recorded = store->record_snapshot(10, 5, {snapshots::SnapshotRow{}, legacy}, std::nullopt, 1.0);
  r = caller.call(*tool, press + snapshots::format_element_token(recorded->number, 1) + R"("})");
  EXPECT_EQ(text_of(r), "element is an MSAA element, not a UIA element");
  EXPECT_TRUE(sim->sent.empty());
  // In the foreground the legacy row is clicked at its point, but never
  // taken as focused: no key follows.
  r = caller.call(*tool, press + snapshots::format_element_token(recorded->number, 1) +
                             R"(","delivery_mode":"foreground"})");
  EXPECT_TRUE(text_of(r).ends_with("; UIA SetFocus failed: element is an MSAA element, not a UIA element; no "
                                   "keyboard input was sent"))
      << text_of(r);
  EXPECT_TRUE(std::ranges::none_of(sim->sent, [](const desktop::InputEvent& e) {
    return e.kind == desktop::InputEvent::Kind::key;
  }));
}

TEST_F(SimKeys, ScrollChoosesItsRouteAndReadsItsAmount) {
  add_window(5, 10, "Edit");
  auto tool = make_scroll_tool(services());
  const std::string element = R"(,"element_token":")" + token(5, 10) + R"("})";
  // The element scrolls by pages, one call a step, whatever `by` says.
  const auto steps = [](std::size_t n, const char* call) { return std::vector<std::string>(n, call); };
  struct Case {
    std::string arguments;
    std::vector<std::string> calls;
    const char* text;
  } cases[] = {
      {R"({"pid":10,"direction":"down","amount":0)" + element, steps(1, "v 1 page"),
       "Scrolled down 1 ticks via UIA (delivery_mode:background)."},
      {R"({"pid":10,"direction":"up","amount":500,"by":"page")" + element, steps(50, "v -1 page"),
       "Scrolled up 50 ticks via UIA (delivery_mode:background)."},
      {R"({"pid":10,"direction":"left","amount":-2,"by":"Page")" + element, steps(3, "h -1 page"),
       "Scrolled left 3 ticks via UIA (delivery_mode:background)."},
      {R"({"pid":10,"direction":"right","amount":2.5,"delivery_mode":"foreground")" + element, steps(3, "h 1 page"),
       "Scrolled right 3 ticks via UIA (delivery_mode:background)."},
  };
  for (const auto& c : cases) {
    sim->scroll_calls.clear();
    auto r = caller.call(*tool, c.arguments);
    EXPECT_EQ(text_of(r), c.text) << c.arguments;
    EXPECT_EQ(sim->scroll_calls, c.calls) << c.arguments;
  }
  // A failed step ends the element's scroll, the steps before it made, and
  // the call goes the way one without an element goes.
  sim->scroll_calls.clear();
  sim->scrolls_before_failing = 1;
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":10,"direction":"down")" + element)),
            "posted scroll messages are not available on this desktop");
  EXPECT_EQ(sim->scroll_calls, steps(2, "v 1 page"));
  sim->scrolls_before_failing.reset();
  // A word in another case is no direction: the element is not scrolled.
  sim->scroll_calls.clear();
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":10,"direction":"Up","delivery_mode":"foreground")" + element)),
            "scroll: unknown direction \"Up\" \u2014 expected up, down, left, right.");
  EXPECT_TRUE(caller.call(*tool, R"({"pid":10,"direction":"DOWN")" + element).error());
  EXPECT_TRUE(sim->scroll_calls.empty());
  sim->window(5).legacy = std::make_shared<desktop::testing::SimLegacyNode>();
  const snapshots::SnapshotRow legacy{snapshots::RowKind::legacy, sim->legacy_object(5).value().object, 40, 50, true};
  auto recorded = store->record_snapshot(10, 5, {snapshots::SnapshotRow{}, legacy}, std::nullopt, 1.0);
  auto by_legacy = caller.call(*tool, R"({"pid":10,"direction":"down","element_token":")" +
                                          snapshots::format_element_token(recorded->number, 1) + R"("})");
  EXPECT_EQ(text_of(by_legacy), "posted scroll messages are not available on this desktop");
  EXPECT_TRUE(sim->scroll_calls.empty());
  EXPECT_EQ(snapshots::testing::code_of(caller.call(*tool, R"({"pid":10,"direction":"down","x":5,"y":6})")),
            "background_unavailable");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":10,"direction":"sideways","delivery_mode":"foreground"})")),
            "scroll: unknown direction \"sideways\" \u2014 expected up, down, left, right.");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"direction":"down"})")), "Missing required integer field pid.");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":10})")), "Missing required string field direction.");
  auto r = caller.call(*tool, R"({"x":1,"y":2,"direction":"down"})");
  EXPECT_EQ(snapshots::testing::code_of(r), "desktop_coordinate_scope_required");
}

TEST_F(SimKeys, AnElementScrollThatBringsItsWindowForwardGivesTheFrontBackInTheBackground) {
  add_window(5, 10, "Edit");
  add_window(7, 20, "Notepad");
  auto tool = make_scroll_tool(services());
  const std::string element = R"(,"element_token":")" + token(5, 10) + R"("})";
  struct Case {
    const char* mode;
    std::optional<desktop::WindowId> brought;  // what the scroll brings forward
    desktop::WindowId front_after;
  } cases[] = {
      {R"({"pid":10,"direction":"down")", 5, 7},  // taken by the target: given back
      {R"({"pid":10,"direction":"down")", std::nullopt, 7},
      {R"({"pid":10,"direction":"down","delivery_mode":"foreground")", 5, 5},  // asked for: left there
  };
  for (const auto& c : cases) {
    sim->front = 7;
    sim->front_after_scroll = c.brought;
    auto r = caller.call(*tool, c.mode + element);
    EXPECT_EQ(text_of(r), "Scrolled down 3 ticks via UIA (delivery_mode:background).") << c.mode;
    EXPECT_EQ(sim->front, c.front_after) << c.mode;
  }
  // Another program that came forward meanwhile keeps the front.
  add_window(9, 30, "Other");
  sim->front = 7;
  sim->front_after_scroll = 9;
  EXPECT_FALSE(caller.call(*tool, R"({"pid":10,"direction":"down")" + element).error());
  EXPECT_EQ(sim->front, 9u);
}


TEST_F(SimKeys, TheWheelTurnsPagesTimesAmountInFrontAndOnlyAmountOnTheDesktop) {
  add_window(5, 10, "Edit");
  auto tool = make_scroll_tool(services());
  const auto wheel_presses = [&] {
    std::vector<int> buttons;
    for (const auto& e : sim->sent) {
      if (e.kind == desktop::InputEvent::Kind::button && e.down) buttons.push_back(e.button);
    }
    return buttons;
  };
  struct Case {
    const char* arguments;
    std::size_t presses;
    int button;  // 4 up, 5 down, 6 left, 7 right
    const char* text;
  } cases[] = {
      {R"({"pid":10,"direction":"down","by":"page","amount":4,"delivery_mode":"foreground"})", 12, 5,
       "\u2705 Scrolled down via SendInput wheel (12 tick(s)) at screen (400,300) (delivery_mode:foreground)."},
      {R"({"pid":10,"direction":"left","amount":2,"delivery_mode":"Foreground"})", 2, 6,
       "\u2705 Scrolled left via SendInput wheel (2 tick(s)) at screen (400,300) (delivery_mode:foreground)."},
      {R"({"pid":10,"direction":"right","by":"Page","delivery_mode":"foreground"})", 3, 7,
       "\u2705 Scrolled right via SendInput wheel (3 tick(s)) at screen (400,300) (delivery_mode:foreground)."},
      {R"({"scope":"desktop","x":30.9,"y":-0.5,"direction":"down","by":"page","amount":2})", 2, 5,
       "\u2705 Scrolled down via SendInput wheel (2 tick(s)) at screen (30,0) (desktop scope)."},
      {R"({"scope":"desktop","x":30,"y":40,"direction":"up"})", 3, 4,
       "\u2705 Scrolled up via SendInput wheel (3 tick(s)) at screen (30,40) (desktop scope)."},
  };
  for (const auto& c : cases) {
    sim->sent.clear();
    auto r = caller.call(*tool, c.arguments);
    EXPECT_EQ(text_of(r), c.text) << c.arguments;
    EXPECT_EQ(wheel_presses(), std::vector<int>(c.presses, c.button)) << c.arguments;
  }

  // Refused before any input: one coordinate alone, and a window that is
  // not on screen to aim the wheel at.
  sim->sent.clear();
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":10,"direction":"down","x":5,"delivery_mode":"foreground"})")),
            "scroll requires x and y together.");
  sim->window(5).minimized = true;
  auto r = caller.call(*tool, R"({"pid":10,"window_id":5,"direction":"down","delivery_mode":"foreground"})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r),
            "scroll: could not resolve on-screen bounds for window 0x5 (pid 10) to target the wheel. The window may be "
            "minimized or off-screen \u2014 call bring_to_front first.");
  EXPECT_TRUE(wheel_presses().empty());
}
TEST_F(SimKeys, DragRefusesWhatItCannotCarryBeforeAnyInput) {
  add_window(5, 10, "Edit");
  auto tool = make_drag_tool(services());
  auto r = caller.call(*tool, R"({"pid":10,"modifier":["ctrl"]})");
  EXPECT_EQ(serialize(*r.structured),
            R"({"code":"background_unavailable","effect":"refused","escalation":{"recommended":"foreground",)"
            R"("reason":"Windows modifier drags require SendInput so the target observes live modifier state"}})");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":12.0,"from_x":1,"from_y":1,"to_x":2,"to_y":2})")),
            "Missing required integer field pid.");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":4294967296,"from_x":1,"from_y":1,"to_x":2,"to_y":2})")),
            "Field pid is out of range for u32: 4294967296");
  // A negative pid passes the pid check: the modifier and coordinate checks come first, then no window is found.
  EXPECT_EQ(snapshots::testing::code_of(caller.call(*tool, R"({"pid":-1,"modifier":["ctrl"]})")),
            "background_unavailable");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":-1,"from_x":1})")),
            "from_x, from_y, to_x, and to_y are all required (window-local pixels).");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":-1,"from_x":1,"from_y":1,"to_x":2,"to_y":2})")),
            "No windows found for pid -1. Provide window_id.");
  EXPECT_EQ(text_of(caller.call(*tool, R"({"pid":10,"from_x":1,"from_y":1,"to_x":2})")),
            "from_x, from_y, to_x, and to_y are all required (window-local pixels).");
  EXPECT_EQ(text_of(caller.call(*tool, "[]")), "Missing required integer field pid.");
}

// A surface that drops posted mouse input refuses a background drag as it
// refuses a click, before the pointer moves; in front the drag is made.
TEST_F(SimKeys, ABackgroundDragOnAWinUIWindowIsRefusedAsAClickWouldBe) {
  add_window(6, 11, "WinUIDesktopWin32WindowClass");
  auto tool = make_drag_tool(services());
  caller.options.native_window_pixels = true;
  const std::string gesture = R"({"pid":11,"window_id":6,"from_x":10,"from_y":20,"to_x":30,"to_y":40)";
  auto r = caller.call(*tool, gesture + "}");
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(text_of(r).starts_with("Background delivery is not available for target window class "
                                     "'WinUIDesktopWin32WindowClass' on this event kind (mouse_click)."))
      << text_of(r);
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable");
  EXPECT_TRUE(sim->sent.empty());
  auto fore = caller.call(*tool, gesture + R"(,"delivery_mode":"foreground","duration_ms":0,"steps":1})");
  EXPECT_TRUE(text_of(fore).starts_with("\u2705 Sent drag via SendInput on pid 11")) << text_of(fore);
}

}  // namespace
}  // namespace quv::input
