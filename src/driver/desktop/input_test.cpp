#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/mouse.hpp"
#include "driver/desktop/url_opener.hpp"

namespace quv::desktop {
namespace {

using Kind = TextUnit::Kind;

TEST(KeyNames, TableLettersCharactersAndRefusals) {
  struct Case {
    const char* name;
    Key key;
  };
  for (const auto& c : std::vector<Case>{
           {"a", {'a', 'A'}},
           {"Q", {'q', 'Q'}},
           {"7", {'7', '7'}},
           {" ", {0x20, 0x20}},
           {"Enter", {0xff0d, 0x0d}},
           {"PGDN", {0xff56, 0x22}},
           {"f1", {0xffbe, 0x70}},
           {"F12", {0xffc9, 0x7b}},
           {"win", {0xffeb, 0x5b}},
           {"/", {'/', 0}},
           {"\xC3\xA9", {0xe9, 0}},                // é: its Latin-1 keysym
           {"\xE2\x82\xAC", {0x10020ac, 0}},       // €: a Unicode keysym
       }) {
    auto key = resolve_key_name(c.name);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(*key, c.key) << c.name;
  }
  EXPECT_EQ(resolve_key_name("").error().message, "Empty key name");
  // Longer names outside the table are refused, never taken by their first letter.
  for (const char* name : {"pause", "f13", "f0", "f01", "f+1", "page_down", "ctrlx"}) {
    EXPECT_EQ(resolve_key_name(name).error().message, std::string("Unknown key: ") + name);
  }
  EXPECT_EQ(modifier_virtual_key("Option")->virtual_key, 0x12);
  EXPECT_EQ(modifier_virtual_key("Command")->keysym, 0xffebu);
  EXPECT_FALSE(modifier_virtual_key("hyper"));
}

TEST(TextUnits, LineBreaksTabsSurrogatesAndChunks) {
  const auto units = text_to_units("a\r\nb\rc\nd\t\xF0\x9F\x98\x80");
  const std::vector<TextUnit> expected{{Kind::character, 'a'}, {Kind::enter, 0},     {Kind::character, 'b'},
                                       {Kind::enter, 0},       {Kind::character, 'c'}, {Kind::enter, 0},
                                       {Kind::character, 'd'}, {Kind::tab, 0},       {Kind::character, 0xd83d},
                                       {Kind::character, 0xde00}};
  EXPECT_EQ(units, expected);
  EXPECT_EQ(chunk_text_units(text_to_units("a\r\nb")), (std::vector<UnitRange>{{0, 1}, {1, 2}, {2, 3}}));

  // 72 plain units: 16, 16, 16, 16, 8.
  EXPECT_EQ(chunk_text_units(text_to_units(std::string(72, 'x'))),
            (std::vector<UnitRange>{{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 72}}));
  // A pair that would straddle a chunk's end moves whole to the next chunk.
  const auto straddling = text_to_units(std::string(15, 'x') + "\xF0\x9F\x98\x80y");
  EXPECT_EQ(chunk_text_units(straddling), (std::vector<UnitRange>{{0, 15}, {15, 18}}));

  // The pair is one character: two events with its keysym.
  const auto events = text_unit_inputs(straddling, {15, 18});
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].keysym, 0x1000000u + 0x1f600);
  EXPECT_TRUE(events[0].down);
  EXPECT_FALSE(events[1].down);
  EXPECT_EQ(events[2].keysym, static_cast<std::uint32_t>('y'));
  EXPECT_EQ(text_unit_inputs(units, {1, 2})[0].keysym, 0xff0du);
}

TEST(DeliveryFailure, NamesWhyTheFocusStayed) {
  DeliveryFailure undrained{velmoran::Error("text_delivery_stalled: x."), DeliveryTurn::inserted_unread};
  EXPECT_EQ(undrained.message(),
            "text_delivery_stalled: x. Focus was not restored: the target window stays in front so input it has not "
            "read yet cannot reach the previously foreground window. Bring that window back once the target settles.");
  DeliveryFailure lost{velmoran::Error("foreground_lost: y."), DeliveryTurn::foreground_taken};
  EXPECT_EQ(lost.message(), "foreground_lost: y. Focus was not restored: another window took the foreground during "
                            "the call, and the driver does not take it back.");
  EXPECT_EQ((DeliveryFailure{velmoran::Error("plain"), std::nullopt}.message()), "plain");
}

TEST(KeyBindings, TheAcceleratorFieldMatchesTheChord) {
  EXPECT_TRUE(key_binding_matches("s;<Alt>f:s;<Primary>s", "s", {"ctrl"}));
  EXPECT_TRUE(key_binding_matches("<Control><Shift>z", "Z", {"shift", "control"}));
  EXPECT_FALSE(key_binding_matches("s;<Alt>f:s;<Primary>s", "s", {}));
  EXPECT_FALSE(key_binding_matches("s;<Alt>f:s;<Primary>s", "s", {"ctrl", "shift"}));
  EXPECT_FALSE(key_binding_matches("s;<Alt>f:s;", "s", {"alt"}));  // a mnemonic alone is no accelerator
  EXPECT_FALSE(key_binding_matches(";;<Primary>F5", "f5", {"cmd", "ctrl"}));
  EXPECT_TRUE(key_binding_matches(";;<Primary>F5", "f5", {"control"}));
}

// Two menu items list Ctrl+S: the first one's action fails, so the second
// takes the key; when both fail, the last failure is the answer.
TEST(KeyBindings, AFailedElementLeavesTheAcceleratorToTheNextThatListsIt) {
  auto item = [](std::string name, std::string binding) {
    auto n = std::make_shared<testing::SimNode>();
    n->props.name = std::move(name);
    n->actions = {{"click", std::move(binding)}};
    return n;
  };
  auto save = item("Save", "s;<Alt>f:s;<Primary>s");
  save->action_fails = true;
  auto copy = item("Save Copy", ";;<Primary>s");
  auto root = std::make_shared<testing::SimNode>();
  root->children = {item("Open", ";;<Primary>o"), save, copy};
  auto sim = std::make_shared<testing::SimDesktop>();
  sim->windows.push_back({.id = 5, .title = "App", .pid = 10, .tree = root});
  DesktopServices services{sim, std::make_shared<velmoran::test_support::ManualClock>()};

  auto saved = invoke_accelerator(services, 5, "s", {"ctrl"});
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_TRUE(saved->invoked);
  EXPECT_EQ(sim->action_calls, (std::vector<std::string>{"Save:click", "Save Copy:click"}));

  copy->action_fails = true;
  auto failed = invoke_accelerator(services, 5, "s", {"ctrl"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "matched accelerator `<Primary>s`, but its click action failed: the action failed");

  auto unknown = invoke_accelerator(services, 5, "q", {"ctrl"});
  ASSERT_TRUE(unknown) << unknown.error().full();
  EXPECT_FALSE(unknown->invoked);
  EXPECT_EQ(unknown->scanned, 4u);  // the root and its three items
}

// A Chromium window would come forward for the action: its root is held
// off for exactly the call, whether it succeeds or fails, and a root that
// was disabled before stays disabled; other windows are left alone.
TEST(KeyBindings, TheActionOfAWindowThatWouldComeForwardRunsWithItsRootHeldOff) {
  struct Case {
    std::string window_class;
    bool enabled_before;
    bool fails;
    std::vector<std::pair<WindowId, bool>> enables;
  };
  const Case cases[] = {
      {"Chrome_WidgetWin_1", true, false, {{5, false}, {5, true}}},
      {"Chrome_WidgetWin_1", true, true, {{5, false}, {5, true}}},
      {"Chrome_WidgetWin_1", false, false, {{5, false}}},
      {"Plain", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class + (c.enabled_before ? "" : " disabled") + (c.fails ? " failing" : ""));
    auto save = std::make_shared<testing::SimNode>();
    save->props.name = "Save";
    save->actions = {{"click", ";;<Primary>s"}};
    save->action_fails = c.fails;
    auto root = std::make_shared<testing::SimNode>();
    root->children = {save};
    auto sim = std::make_shared<testing::SimDesktop>();
    sim->windows.push_back(
        {.id = 5, .title = "App", .pid = 10, .class_name = c.window_class, .enabled = c.enabled_before, .tree = root});
    DesktopServices services{sim, std::make_shared<velmoran::test_support::ManualClock>()};
    auto saved = invoke_accelerator(services, 5, "s", {"ctrl"});
    EXPECT_EQ(saved.has_value(), !c.fails);
    EXPECT_EQ(sim->action_calls, (std::vector<std::string>{"Save:click"}));
    EXPECT_EQ(sim->enable_calls, c.enables);
    EXPECT_EQ(sim->windows[0].enabled, c.enabled_before);
  }
}

TEST(KeyBindings, CombinationsNormaliseAliasesAndOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Control + Shift + S", "ctrl+shift+s"},
      {"shift + ctrl + s", "ctrl+shift+s"},
      {"Cmd+Alt+Del", "alt+win+delete"},
      {"ctrl+ctrl+Page-Up", "ctrl+pageup"},
      {"Esc", "escape"},
      {"ctrl+a+a", "ctrl+a+a"},
      {"Ctrl+ ", "ctrl+space"},
      {"Ctrl+", std::nullopt},
      {"Shift+Alt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(normalize_accelerator_combo(text), normal) << text;
  EXPECT_EQ(accelerator_name_hint("Save As (Shift+Ctrl+S)"), "Shift+Ctrl+S");
  EXPECT_EQ(accelerator_name_hint("Copy (Ctrl+C) (Ctrl+Insert)"), "Ctrl+C");
  EXPECT_EQ(accelerator_name_hint("Open (O)"), std::nullopt);
  EXPECT_EQ(accelerator_name_hint("Open ( )"), std::nullopt);
  EXPECT_EQ(accelerator_name_hint("Save"), std::nullopt);
}

// Elements that list no key binding may name their accelerator; one that
// lists a binding is taken at its binding only.
TEST(KeyBindings, AnElementWithoutABindingIsFoundByTheAcceleratorItsNameGives) {
  auto item = [](std::string name, std::vector<ElementAction> actions) {
    auto n = std::make_shared<testing::SimNode>();
    n->props.name = std::move(name);
    n->actions = std::move(actions);
    return n;
  };
  auto bound = item("Print (Ctrl+S)", {{"click", ";;<Primary>p"}});
  auto open = item("Open (O)", {{"click", ""}});
  auto copy = item("Copy (Ctrl+C) (Ctrl+Insert)", {{"press", ""}});
  auto save = item("Save As (Shift+Ctrl+S)", {{"toggle", ""}});
  auto root = std::make_shared<testing::SimNode>();
  root->children = {bound, open, copy, save};
  auto sim = std::make_shared<testing::SimDesktop>();
  sim->windows.push_back({.id = 5, .title = "App", .pid = 10, .tree = root});
  DesktopServices services{sim, std::make_shared<velmoran::test_support::ManualClock>()};

  auto saved = invoke_accelerator(services, 5, "s", {"control", "shift"});
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_TRUE(saved->invoked);
  auto copied = invoke_accelerator(services, 5, "c", {"ctrl"});
  ASSERT_TRUE(copied && copied->invoked);
  EXPECT_EQ(sim->action_calls, (std::vector<std::string>{"Save As (Shift+Ctrl+S):toggle", "Copy (Ctrl+C) (Ctrl+Insert):press"}));
  sim->action_calls.clear();
  for (const auto& [key, modifiers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"insert", {"ctrl"}}, {"o", {}}, {"s", {"ctrl"}}}) {
    auto missed = invoke_accelerator(services, 5, key, modifiers);
    ASSERT_TRUE(missed) << key;
    EXPECT_FALSE(missed->invoked) << key;
  }
  EXPECT_TRUE(sim->action_calls.empty());

  // Once the caller has given up, a match is not carried out, and the log
  // says why, whether the match was a listed binding or a name's hint.
  std::atomic<bool> cancelled{true};
  for (const auto& [key, modifiers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"s", {"ctrl", "shift"}}, {"p", {"ctrl"}}}) {
    velmoran::log::Capture log;
    auto late = invoke_accelerator(services, 5, key, modifiers, &cancelled);
    ASSERT_TRUE(late) << key;
    EXPECT_FALSE(late->invoked) << key;
    EXPECT_TRUE(sim->action_calls.empty()) << key;
    EXPECT_EQ(log.messages(), (std::vector<std::string>{fmt::format("{} accelerator invoke cancelled before activation",
                                                                   services.words().ax)}))
        << key;
  }

  // A matching element with no action to take leaves the key to a later one.
  sim->action_calls.clear();
  root->children = {item("Find (Ctrl+F)", {{"expand or contract", ""}}), item("Find Next (Ctrl+F)", {{"click", ""}})};
  auto found = invoke_accelerator(services, 5, "f", {"ctrl"});
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_TRUE(found->invoked);
  EXPECT_EQ(sim->action_calls, (std::vector<std::string>{"Find Next (Ctrl+F):click"}));
  root->children = {bound, open, copy, save};

  save->action_fails = true;
  auto failed = invoke_accelerator(services, 5, "s", {"ctrl", "shift"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "matched accelerator `Shift+Ctrl+S`, but its toggle action failed: the action failed");
  EXPECT_EQ(invoke_accelerator(services, 0, "s", {"ctrl"}).error().message, "invalid target hwnd 0");
  // A combination without a key is refused before the window is read.
  sim->action_calls.clear();
  for (const auto& [key, modifiers, request] : std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"", {"ctrl"}, "ctrl+"}, {"shift", {}, "shift"}, {"Control", {"alt"}, "alt+Control"}, {"+", {}, "+"}}) {
    auto refused = invoke_accelerator(services, 5, key, modifiers);
    ASSERT_FALSE(refused) << request;
    EXPECT_EQ(refused.error().message, "invalid accelerator combo `" + request + "`");
  }
  EXPECT_TRUE(sim->action_calls.empty());
}

TEST(DragPoints, StepsRoundHalfAwayFromZeroAndEndExactly) {
  EXPECT_EQ(drag_point({0, 0}, {10, -10}, 1, 4), (Point{3, -3}));  // 2.5 rounds away from zero
  EXPECT_EQ(drag_point({0, 0}, {10, -10}, 4, 4), (Point{10, -10}));
  EXPECT_EQ(drag_point({100, 0}, {10, 90}, 7, 20), (Point{68, 32}));  // exactly -31.5 and 31.5
  EXPECT_EQ(drag_point({5, 5}, {6, 6}, 0, 0), (Point{6, 6}));
  EXPECT_EQ(button_number("right"), 3);
  EXPECT_EQ(button_number("Right"), 1);  // compared byte for byte
}

TEST(UrlOpener, OnlyAbsoluteWebAddressesWithAHostOpen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///etc/passwd", "only http and https addresses open, not file:"},
      {"/etc/passwd", "only absolute http and https addresses open (as http://host/... or https://host/...)"},
      {"https://example.com/a b", "only http and https addresses without spaces or control characters open"},
      {"javascript:alert(1)", "only http and https addresses open, not javascript:"},
      {"http:///nohost", "the address names no host"},
      {"HTTPS://example.com/?q=$(id)", ""},
  };
  for (const auto& [url, refusal] : cases) {
    const auto checked = check_openable_url(url);
    EXPECT_EQ(checked ? "" : checked.error().full(), refusal) << url;
  }
}

}  // namespace
}  // namespace quv::desktop
