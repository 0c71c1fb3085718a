// The click family without a display: the argument readers, the refusals'
// texts and structured content, the delivery trace, the window-target
// guard and the published descriptors, on the simulated Windows-shaped
// desktop where a window is needed.

#include <boost/asio/packaged_task.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <tuple>

#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/input/click_routes.hpp"
#include "driver/input/delivery.hpp"
#include "driver/input/element_checks.hpp"
#include "driver/input/readers.hpp"
#include "driver/input/sim_test_support.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::input {
namespace {

using boost::json::parse;
using boost::json::serialize;
using desktop::testing::SimDesktop;
using desktop::testing::SimNode;

// Falls back to an empty string when a result holds no text part, so a failed comparison prints a
// readable difference instead of dereferencing nothing. A check against "" therefore cannot tell
// missing text from empty text.
std::string text_of(const ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }

// One argument object goes through three readers, so a row shows where their rules part. The pid
// reader and the integer reader share the "Missing required integer field" text but disagree on
// range, and the mode reader never fails: what it does not know becomes unspecified.
TEST(Readers, ReadEachFieldByItsOwnRule) {
  struct Case {
    const char* arguments;
    std::string pid;        // pid_arg: the value, or the error text
    std::string integer;    // integer_arg
    DeliveryChoice mode;
  };
  // The numbers sit on type limits. 4294967296 is 2^32, one more than a u32 holds, so the pid is
  // out of range while the plain integer passes. 18446744073709551615 is 2^64-1: the pid reader
  // still sees an integer and names the range, whereas the integer reader calls it missing. 12.0
  // is a floating value in JSON and counts as no integer for either. Mode names match in any
  // letter case, but the leading space in " foreground" is not trimmed away.
  const Case cases[] = {
      {R"({"pid":4294967296})", "Field pid is out of range for u32: 4294967296", "4294967296",
       DeliveryChoice::unspecified},
      {R"({"pid":-5,"delivery_mode":"Foreground"})", "Missing required integer field: pid", "-5",
       DeliveryChoice::foreground},
      {R"({"pid":12.0,"delivery_mode":"FOREGROUND"})", "Missing required integer field: pid",
       "Missing required integer field: pid", DeliveryChoice::foreground},
      {R"({"pid":7,"delivery_mode":" foreground"})", "7", "7", DeliveryChoice::unspecified},
      {R"({"pid":null,"delivery_mode":"fg"})", "Missing required integer field: pid",
       "Missing required integer field: pid", DeliveryChoice::unspecified},
      {R"({"pid":"7","delivery_mode":1})", "Missing required integer field: pid", "Missing required integer field: pid",
       DeliveryChoice::unspecified},
      {R"({"pid":18446744073709551615,"delivery_mode":"BackGround"})",
       "Field pid is out of range for u32: 18446744073709551615", "Missing required integer field: pid",
       DeliveryChoice::background},
  };
  for (const auto& c : cases) {
    const auto a = parse(c.arguments);
    const auto pid = pid_arg(a);
    // Value and error text are folded into one string, so a reader that succeeds where it should
    // refuse, or the reverse, fails the same comparison. For -5 the pid gives the error text while
    // the integer below gives "-5".
    EXPECT_EQ(pid ? std::to_string(*pid) : text_of(pid.error()), c.pid) << c.arguments;
    const auto integer = integer_arg(a);
    EXPECT_EQ(integer ? std::to_string(*integer) : text_of(integer.error()), c.integer) << c.arguments;
    EXPECT_EQ(delivery_mode_arg(a), c.mode) << c.arguments;
  }
  // Members of the wrong type are mixed with good ones here: the readers below answer as if a
  // mistyped member were absent, and none of them reports an error.
  const auto a = parse(R"({"window_id":-1,"w2":3.5,"w3":9,"by":3,"empty":"","session":"",
                           "modifier":["ctrl",4,"shift"],"flag":"true","on":true})");
  EXPECT_EQ(unsigned_arg(a, "window_id"), std::nullopt);
  EXPECT_EQ(unsigned_arg(a, "w2"), std::nullopt);
  // The default 1 must lose to the 9 that is present; a default applies when the member is missing
  // or of another type, as with the number under "by" on the next line.
  EXPECT_EQ(unsigned_arg_or(a, "w3", 1), 9u);
  EXPECT_EQ(string_arg_or(a, "by", "line"), "line");
  // An empty string is still a string, so it is returned as given and not replaced by the default.
  // A caller that wants "empty means unset" has to test for that itself.
  EXPECT_EQ(string_arg_or(a, "empty", "line"), "");
  engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
  engine::AuthorizationContext authorization;
  engine::CallOptions options;
  // The scope starts with a null session pointer, which the name lookup must accept and answer
  // with no name.
  engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
  EXPECT_EQ(engine::session_name_arg(scope), std::nullopt);
  // The first non-empty of the named session, the one the call runs in and
  // the cursor id.
  engine::CallSession who{"s1", std::nullopt, std::nullopt, ""};
  who.cursor = "c";
  // The scope keeps a pointer to who, so the later changes to its name, id and cursor are seen
  // without setting the scope again. who has to outlive the lookups that follow.
  scope.session = &who;
  EXPECT_EQ(engine::session_name_arg(scope), "s1");
  who.name("n1");
  // The explicit name wins over the id "s1" and the cursor "c", both still set. Below, the name is
  // cleared and the id emptied, and the lookup falls through to the cursor; an empty id counts as
  // no id.
  EXPECT_EQ(engine::session_name_arg(scope), "n1");
  who.name({});
  who.id = "";
  EXPECT_EQ(engine::session_name_arg(scope), "c");
  who.cursor.reset();
  EXPECT_EQ(engine::session_name_arg(scope), std::nullopt);
  // The 4 between the two strings is dropped and the rest keep their order; one bad entry does not
  // void the list.
  EXPECT_EQ(string_list_arg(a, "modifier"), (std::vector<std::string>{"ctrl", "shift"}));
  // The text "true" is not the JSON value true. Reading it as set would turn a caller's mistyped
  // switch into an action.
  EXPECT_FALSE(flag_arg(a, "flag"));
  EXPECT_TRUE(flag_arg(a, "on"));
}

// The desktop click is parsed as a whole and fails as a whole, unlike the field readers above,
// which shrug off a wrong type. Unknown members are the exception: they pass, at the top level and
// inside target.
TEST(Readers, ReadADesktopClickStrictlyAndOnlyItsOwnMembers) {
  // The pid of -9 and the member "extra" do not matter to this parser, and neither does "more"
  // inside the target. The scope is accepted as an object with the single key "desktop" as well as
  // in plain text form.
  auto ok = parse_legacy_click(parse(R"({"x":1,"y":2.5,"scope":{"desktop":null},"pid":-9,"extra":1,
                                         "target":{"kind":"window","pid":1,"window_id":2,"more":0}})"));
  ASSERT_TRUE(ok) << text_of(ok.error());
  EXPECT_EQ(ok->y, 2.5);
  ASSERT_TRUE(ok->target);
  // std::get throws if the target was parsed as another kind, so this line checks the kind as well
  // as the two numbers.
  EXPECT_EQ(std::get<contract::WindowTarget>(*ok->target), (contract::WindowTarget{1, 2}));
  // Each entry breaks one rule: x as text, a scope in the wrong letter case, no x, a count below
  // zero, a count of 2^32, a window target without its window_id, and a button in the wrong letter
  // case. The strict case rule differs from delivery_mode, where "Foreground" is taken.
  for (const char* bad : {R"({"x":"1","y":2})", R"({"x":1,"y":2,"scope":"Desktop"})", R"({"y":2})",
                          R"({"x":1,"y":2,"count":-1})", R"({"x":1,"y":2,"count":4294967296})",
                          R"({"x":1,"y":2,"target":{"kind":"window","pid":1}})", R"({"x":1,"y":2,"button":"Left"})"}) {
    auto refused = parse_legacy_click(parse(bad));
    ASSERT_FALSE(refused) << bad;
    // What follows the prefix names the particular mistake and is not pinned here; the code and
    // tool members are what a caller can branch on.
    EXPECT_TRUE(text_of(refused.error()).starts_with("click: invalid arguments: ")) << bad;
    EXPECT_EQ(refused.error().structured->at("code"), "invalid_arguments");
    EXPECT_EQ(refused.error().structured->at("tool"), "click");
  }
  // A null pid counts as not given, so the call is still a desktop point. A real window_id, two
  // lines below, makes it a window call even though the scope says desktop, and "Desktop" in
  // another letter case is no desktop scope at all.
  EXPECT_TRUE(contract::is_legacy_desktop_point_call(parse(R"({"x":1,"y":2,"scope":"desktop","pid":null})")));
  EXPECT_FALSE(contract::is_legacy_desktop_point_call(parse(R"({"x":1,"y":2,"scope":"Desktop"})")));
  EXPECT_FALSE(contract::is_legacy_desktop_point_call(parse(R"({"x":1,"y":2,"scope":"desktop","window_id":3})")));
}

// The refusal's code is chosen by searching the actuator's message for known words, so rewording
// such a message elsewhere can change the code that callers see.
TEST(Refusals, ClassifyTheActuatorsFailureAndKeepItsWords) {
  SimDesktop sim;
  sim.windows.push_back({.id = 5, .title = "App", .pid = 1, .class_name = "Chrome_WidgetWin_1"});
  struct Case {
    const char* message;
    const char* code;
    const char* effect;
  };
  // The search ignores letter case, as "OCCLUDED" and "Higher-Integrity" show, and occlusion is
  // tested before UIPI: "occluded and UIPI" gives background_occluded. A message with no known
  // word falls to background_unavailable, and its effect is "unverifiable" instead of "refused",
  // because an interrupted stroke may already have reached the window.
  const Case cases[] = {{"window OCCLUDED by another", "background_occluded", "refused"},
                        {"occluded and UIPI", "background_occluded", "refused"},
                        {"blocked by UIPI", "background_uipi_blocked", "refused"},
                        {"target is Higher-Integrity", "background_uipi_blocked", "refused"},
                        {"pen stroke interrupted", "background_unavailable", "unverifiable"}};
  for (const auto& c : cases) {
    auto r = background_delivery_refusal(sim, desktop::WindowId{5}, BackgroundEventKind::mouse_click,
                                         velmoran::Error(c.message));
    EXPECT_TRUE(r.error());
    // The cause is set between the general sentence and the advice to retry. For "blocked by UIPI"
    // the text holds ": blocked by UIPI. Retry".
    EXPECT_NE(text_of(r).find(std::string(": ") + c.message + ". Retry"), std::string::npos) << text_of(r);
    const auto& s = r.structured->as_object();
    EXPECT_EQ(s.at("code"), c.code) << c.message;
    EXPECT_EQ(s.at("effect"), c.effect) << c.message;
    EXPECT_EQ(s.at("cause"), c.message);
    EXPECT_EQ(s.at("target_class"), "Chrome_WidgetWin_1");
    EXPECT_EQ(s.at("event_kind"), "mouse_click");
    EXPECT_EQ(s.at("escalation").at("recommended"), "foreground");
  }
  // Without an actuator failure there is no cause to insert, so the sentence runs straight on to
  // the advice and the structured content below has no "cause" member.
  auto r = background_unavailable_refusal(sim, 5, BackgroundEventKind::mouse_scroll);
  EXPECT_EQ(text_of(r),
            "Background delivery is not available for target window class 'Chrome_WidgetWin_1' on this event kind "
            "(mouse_scroll). Retry this action with delivery_mode:\"foreground\"; Quv Driver will activate the target "
            "for the action and restore the previous foreground afterward.");
  // The serialized form also pins the order of the members, since a Boost.JSON object writes them
  // in the order they were inserted.
  EXPECT_EQ(serialize(*r.structured),
            R"({"target_class":"Chrome_WidgetWin_1","event_kind":"mouse_scroll","effect":"refused",)"
            R"("code":"background_unavailable","suggestion":"Retry this action with delivery_mode:\"foreground\".",)"
            R"("escalation":{"recommended":"foreground","reason":"background input is dropped by this surface; retry )"
            R"(this action with delivery_mode:\"foreground\"."}})");
  // With no window there is no class to look up; the refusal must still be built and says
  // '<unknown>' in its place.
  EXPECT_TRUE(text_of(background_delivery_refusal(sim, std::nullopt, BackgroundEventKind::mouse_move,
                                                  velmoran::Error("x")))
                  .starts_with("Background delivery is not available for target window class '<unknown>'"));
}

// The desktop click's note that its window went away after the click.
TEST(Points, AWindowIsGoneWhenItClosedOrNoLongerShows) {
  auto sim = std::make_shared<SimDesktop>();
  sim->windows.push_back({.id = 5, .title = "Shown"});
  // The window exists but is not visible, which the caller treats like a closed one. Window 7
  // below was never added, so the lookup itself fails and gives the same answer.
  sim->windows.push_back({.id = 6, .title = "Hidden", .visible = false});
  EXPECT_FALSE(window_gone_or_hidden(*sim, 5));
  EXPECT_TRUE(window_gone_or_hidden(*sim, 6));
  EXPECT_TRUE(window_gone_or_hidden(*sim, 7));  // closed
}

// Checks the conversion from window pixels to screen points, whose origin is the visible frame
// when the desktop reports a usable one and the window rectangle otherwise.
TEST(Points, WindowPixelsCountFromTheVisibleFrame) {
  SimDesktop sim;
  sim.windows.push_back({.id = 1, .title = "Plain", .pid = 1, .rect = desktop::Rect{100, 200, 500, 600}});
  // The frame starts 7 pixels right of the rectangle. Point (10,20) maps to x = 107 + 10 + 1 = 118
  // and y = 200 + 20 + 1 = 221, so with a frame in use one further pixel is added on both axes.
  sim.windows.push_back({.id = 2, .title = "Framed", .pid = 1, .rect = desktop::Rect{100, 200, 500, 600},
                         .frame_bounds = desktop::Rect{107, 200, 493, 593}});
  // This frame starts at 90, left of the rectangle's 100. A frame that reaches outside its window
  // is not used, so the result is the plain one: 100 + 10 = 110 and 200 + 20 = 220, without the
  // extra pixel.
  sim.windows.push_back({.id = 3, .title = "Outside", .pid = 1, .rect = desktop::Rect{100, 200, 500, 600},
                         .frame_bounds = desktop::Rect{90, 200, 493, 593}});
  EXPECT_EQ(window_point_to_screen(sim, 1, 10, 20), (desktop::Point{110, 220}));
  EXPECT_EQ(window_point_to_screen(sim, 2, 10, 20), (desktop::Point{118, 221}));
  EXPECT_EQ(window_point_to_screen(sim, 3, 10, 20), (desktop::Point{110, 220}));
  // For a window that is not there the point comes back unchanged, so a caller cannot tell from
  // the result alone that the lookup failed.
  EXPECT_EQ(window_point_to_screen(sim, 99, 10, 20), (desktop::Point{10, 20}));
}

using SimScene = simulated::SimInputTest;

// Follows a background click down the chain of accessibility patterns: invoke is tried first and
// fails, toggle then succeeds, and the result carries a trace of both steps.
TEST_F(SimScene, ABackgroundElementClickTracesEveryPatternThatFailed) {
  add_window(5, 10, "Button");
  node->props.patterns = desktop::kInvoke | desktop::kToggle;
  // The element offers both patterns, but calling invoke returns an error. Offering a pattern and
  // having it work are separate settings in the simulation, which is what lets the fallback run.
  node->failing_patterns = desktop::kInvoke;
  auto tool = make_click_tool(services());
  auto r = caller.call(*tool, R"({"pid":10,"element_token":")" + token(5, 10) + R"("})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Performed UIA Toggle on [1] (screen (40,50)).");
  // Even a pattern that returned success leaves the effect "unverifiable": the provider accepted
  // the call, and nothing looked at the window afterwards.
  EXPECT_EQ(serialize(*r.structured), R"({"path":"ax","verified":false,"effect":"unverifiable"})");
  ASSERT_TRUE(r.delivery);
  // The trace names the route that delivered, then the failed attempts with their reasons, then
  // the steps from one route to the next. Here that is toggle, one failed invoke, and one move
  // from invoke to toggle.
  EXPECT_EQ(*r.delivery, (engine::DeliveryTrace{"windows_uia_toggle",
                                                {{"UIA provider action returned an error", "windows_uia_invoke"}},
                                                {{"Previous UIA provider action failed", "windows_uia_invoke",
                                                  "windows_uia_toggle"}}}));

  // No pattern acts: posted messages, which this desktop does not take, are the error.
  node->failing_patterns = desktop::kInvoke | desktop::kToggle;
  // With both patterns failing the click goes on to posted messages, and the error the caller sees
  // is that last route's, not the provider's.
  r = caller.call(*tool, R"({"pid":10,"element_token":")" + token(5, 10) + R"("})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r), "posted input is not available on this desktop");
}

// Only a single left or middle click goes through the patterns; a right
// click or a double click goes to coordinate delivery.
TEST_F(SimScene, OnlySingleLeftAndMiddleBackgroundClicksTryThePatterns) {
  add_window(5, 10, "Button");
  node->props.patterns = desktop::kInvoke;
  auto tool = make_click_tool(services());
  // The first member is appended inside the argument object after the token's closing quote, so
  // each non-empty one starts with a comma. Middle takes the same invoke as left, with the same
  // text; a right button or a count of 2 skips invoke although the element offers it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "\u2705 Performed UIA Invoke on [1] (screen (40,50))."},
      {R"(,"button":"middle")", "\u2705 Performed UIA Invoke on [1] (screen (40,50))."},
      {R"(,"button":"right")", "posted input is not available on this desktop"},
      {R"(,"count":2)", "posted input is not available on this desktop"},
  };
  for (const auto& [extra, text] : cases) {
    auto r = caller.call(*tool, R"({"pid":10,"element_token":")" + token(5, 10) + "\"" + extra + "}");
    EXPECT_EQ(text_of(r), text) << extra;
  }
}

// A row of the legacy walk is clicked with real input, at its centre or,
// for expand on a dropdown button, 4 pixels inside its right edge.
TEST_F(SimScene, ALegacyRowIsClickedWithRealInputAtItsPressOrDropdownHalf) {
  // The legacy window needs an object of its own in the simulation before a row can refer to it,
  // so the node is attached first and the object is read from it once for the rows built below.
  add_window(5, 10, "SALFRAME");
  sim->window(5).legacy = std::make_shared<desktop::testing::SimLegacyNode>();
  const auto object = sim->legacy_object(5).value().object;
  // Records a new snapshot for a row of the given role, with or without a cached rectangle. A
  // default row takes index 0, so the row under test is index 1, which is the number in the token
  // and in the "[1]" of the texts.
  const auto legacy_token = [&](std::optional<std::int32_t> role, bool rect) {
    snapshots::SnapshotRow row{snapshots::RowKind::legacy, object, 40, 50, rect, 20, 40, 60, 61, role};
    auto recorded = store->record_snapshot(10, 5, {snapshots::SnapshotRow{}, row}, std::nullopt, 1.0);
    return snapshots::format_element_token(recorded->number, 1);
  };
  auto tool = make_click_tool(services());
  // Takes the first pointer motion among the sent events as the place of the click. It does not
  // clear the list, so the list has to be emptied between calls or an older point would be
  // returned.
  const auto click_at = [&]() -> std::optional<desktop::Point> {
    for (const auto& e : sim->sent) {
      if (e.kind == desktop::InputEvent::Kind::motion) return desktop::Point{e.x, e.y};
    }
    return std::nullopt;
  };

  auto r = caller.call(*tool, R"({"pid":10,"element_token":")" + legacy_token(0x2B, true) + R"("})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Performed SendInput click on MSAA [1] press half at (40,50).");
  EXPECT_EQ(serialize(*r.structured), R"({"path":"msaa","verified":false,"effect":"unverifiable"})");
  EXPECT_EQ(click_at(), (desktop::Point{40, 50}));
  // The click on a legacy row went through real input, and no accessibility pattern was tried on
  // the way.
  EXPECT_TRUE(sim->pattern_calls.empty());

  sim->sent.clear();
  // The row's rectangle runs from 20 to 60 across, so the dropdown half is clicked at 60 - 4 = 56.
  // The height stays at 50, the row's own point. The press above used x = 40, the middle of the
  // same rectangle.
  r = caller.call(*tool, R"({"pid":10,"action":"expand","element_token":")" + legacy_token(56, true) + R"("})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Performed SendInput click on MSAA [1] dropdown half at (56,50).");
  EXPECT_EQ(click_at(), (desktop::Point{56, 50}));

  sim->sent.clear();
  // A newer snapshot of the window makes the older tokens stale: each
  // case takes its own.
  struct Refused {
    std::optional<std::int32_t> role;
    bool rect;
    std::string text;
  };
  // The role is checked before the rectangle. Role 0x2B prints as 43 in decimal and is refused for
  // its kind, a row without a role prints None, and role 62 passes the kind check, so its refusal
  // is about the missing rectangle.
  const Refused refused[] = {
      {0x2B, true,
       "action:\"expand\" requested for MSAA element [1] but its role (Some(43)) is not a dropdown button. Use "
       "action:\"invoke\" or omit the action arg."},
      {std::nullopt, true,
       "action:\"expand\" requested for MSAA element [1] but its role (None) is not a dropdown button. Use "
       "action:\"invoke\" or omit the action arg."},
      {62, false,
       "MSAA element [1] has no cached rect \u2014 cannot dispatch action:\"expand\". Re-run get_window_state to "
       "refresh the cache."},
  };
  for (const auto& c : refused) {
    r = caller.call(*tool, R"({"pid":10,"action":"expand","element_token":")" + legacy_token(c.role, c.rect) + R"("})");
    EXPECT_TRUE(r.error());
    EXPECT_EQ(text_of(r), c.text);
  }
  // The sent list was last cleared before the loop, so one check covers all three refusals: none
  // of them moved the pointer or pressed a button.
  EXPECT_TRUE(sim->sent.empty());
}

// With keys held, a foreground click goes to where the element shows once
// scrolled into view; without, to where the snapshot saw it.
TEST_F(SimScene, AForegroundModifierClickScrollsItsElementIntoViewFirst) {
  add_window(5, 10, "Button");
  // Scrolling moves the element to the square from 100 to 120, whose centre is (110,110). The
  // snapshot's point stays (40,50), so the point in the answer shows whether the element was
  // scrolled into view.
  node->scrolled_rect = desktop::Rect{100, 100, 120, 120};
  auto tool = make_click_tool(services());
  auto r = caller.call(*tool, R"({"pid":10,"delivery_mode":"foreground","element_token":")" + token(5, 10) + R"("})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Performed SendInput click on [1] at screen (40,50) (delivery_mode:foreground).");
  r = caller.call(*tool, R"({"pid":10,"delivery_mode":"foreground","modifier":["shift"],"element_token":")" +
                             token(5, 10) + R"("})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Performed SendInput click on [1] at screen (110,110) (delivery_mode:foreground).");
}

// The answer names the element's row or the pid, and one right button goes
// down and up.
// Window pixels that a caller inside the driver already holds are clicked
// as they are; a zoom's pixels, and a switch that is not JSON true, are not.
TEST_F(SimScene, APixelClickTakesWindowPixelsAsTheyAreOnlyWhenToldSo) {
  add_window(5, 10, "Button");
  auto click = make_click_tool(services());
  const std::string sent = "\u2705 Sent click via SendInput to pid 10 at (60,70) (delivery_mode:foreground).";
  // The closing brace is left off on purpose; each case supplies it, alone or after further
  // members.
  const std::string base = R"({"pid":10,"window_id":5,"x":60,"y":70,"delivery_mode":"foreground")";
  // The third case leaves the switch out and is refused like the one with the text "true". In the
  // last one from_zoom outranks the switch: zoom pixels are scaled, so taking them as window
  // pixels would click the wrong place, and the missing zoom context is reported.
  for (const auto& [extra, text, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {R"(,"_native_coordinates":true})", sent, ""},
           {R"(,"_native_coordinates":"true"})", "", "screenshot_context_missing"},
           {"}", "", "screenshot_context_missing"},
           {R"(,"_native_coordinates":true,"from_zoom":true})", "", "zoom_context_missing"}}) {
    auto r = caller.call(*click, base + extra);
    EXPECT_EQ(snapshots::testing::code_of(r), code) << extra << ": " << text_of(r);
    if (code.empty()) {
      EXPECT_EQ(text_of(r), text) << extra;
    }
  }
}

TEST_F(SimScene, AForegroundRightClickNamesItsTargetAndSendsTheRightButton) {
  add_window(5, 10, "Button");
  auto right = make_right_click_tool(services());
  // Collects the down and up states of button 3 and then empties the event list, so a second use
  // reports just the call made in between. Motions and keys are passed over, which lets the click
  // with ctrl held be compared with the same two values.
  const auto right_presses = [&] {
    std::vector<bool> out;
    for (const auto& e : sim->sent) {
      if (e.kind == desktop::InputEvent::Kind::button && e.button == 3) out.push_back(e.down);
    }
    sim->sent.clear();
    return out;
  };
  auto r = caller.call(*right, R"({"pid":10,"delivery_mode":"foreground","element_token":")" + token(5, 10) +
                                   R"("})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Sent right-click via SendInput on [1] at screen (40,50) (delivery_mode:foreground).");
  EXPECT_EQ(right_presses(), (std::vector{true, false}));
  // From here on x and y count as the window's own pixels, so the next call needs no earlier
  // screenshot. The first call addressed its target by token and did not depend on this.
  caller.options.native_window_pixels = true;
  r = caller.call(*right, R"({"pid":10,"window_id":5,"x":60,"y":70,"delivery_mode":"FOREGROUND","modifier":["ctrl"]})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Sent right-click via SendInput to pid 10 at screen (60,70) (delivery_mode:foreground).");
  EXPECT_EQ(right_presses(), (std::vector{true, false}));
}

// The order of the checks is part of what is pinned: several calls here are wrong in more than one
// way, and the text shows which fault is reported first.
TEST_F(SimScene, RefusesBeforeAnyInputWithTheFieldsAgentsBranchOn) {
  add_window(5, 10, "Button");
  add_window(6, 11, "WinUIDesktopWin32WindowClass");
  auto tool = make_click_tool(services());
  struct Case {
    std::string arguments;
    std::string text_start;
    std::string code;
  };
  // An empty code means an error with text alone. The call with modifiers also lacks a screenshot,
  // yet it is answered about the modifiers, so that check runs before the one for screenshot
  // context.
  const Case cases[] = {
      {R"({"x":1,"y":2})", "click: x,y given with no pid/window_id requires scope=\"desktop\"",
       "desktop_coordinate_scope_required"},
      {R"({"x":1,"y":2,"scope":"desktop","count":0})", "click.count must be at least 1.", "invalid_arguments"},
      {R"({"x":1,"y":2,"scope":"desktop","button":"Left"})", "click: invalid arguments: ", "invalid_arguments"},
      {R"({"pid":10,"window_id":5,"x":1,"y":2,"button":"Left"})",
       "click: unknown button \"Left\" \u2014 expected one of left, right, middle.", ""},
      {R"({"pid":10,"window_id":5,"x":1,"y":2,"modifier":["ctrl"]})",
       "click modifiers require delivery_mode:\"foreground\" on Windows", "background_unavailable"},
      {R"({"pid":10,"window_id":5,"x":1,"y":2,"capture_id":"c1"})",
       "Capture-bound click refused: capture service is unavailable", "capture_action_refused"},
      {R"({"pid":10,"x":1,"y":2,"capture_id":"c1"})",
       "Capture-bound click refused: capture_id requires x, y, and an exact window_id", "capture_action_refused"},
      {R"({"pid":10,"window_id":5,"x":1,"y":2,"from_zoom":true,"capture_id":"c1"})",
       "Capture-bound click refused: capture_id requires x, y, and an exact window_id; element and zoom coordinates",
       "capture_action_refused"},
      {R"({"pid":10,"window_id":5})", "Provide element_token or (x, y) to address the click target.", ""},
      {R"({"pid":10,"window_id":5,"x":1,"y":2})", "", "screenshot_context_missing"},
      {R"({"pid":77,"x":1,"y":2})", "No windows found for pid 77. Provide window_id.", ""},
  };
  for (const auto& c : cases) {
    auto r = caller.call(*tool, c.arguments);
    EXPECT_TRUE(r.error()) << c.arguments;
    // An empty expected start matches whatever text comes back, so for the call without a
    // screenshot only the code below decides.
    EXPECT_TRUE(text_of(r).starts_with(c.text_start)) << c.arguments << "\n" << text_of(r);
    EXPECT_EQ(snapshots::testing::code_of(r), c.code) << c.arguments;
  }
  // A caller that gives the window's own pixels needs no screenshot.
  caller.options.native_window_pixels = true;
  // The call has its pixels accepted and gets as far as delivery, where the window class decides:
  // a background right click on this WinUI window is refused before any input.
  auto native = caller.call(*tool, R"({"pid":11,"window_id":6,"x":1,"y":2,"button":"right"})");
  caller.options.native_window_pixels = false;
  EXPECT_TRUE(text_of(native).starts_with(
      "Background delivery is not available for target window class 'WinUIDesktopWin32WindowClass'"))
      << text_of(native);
  EXPECT_EQ(snapshots::testing::code_of(native), "background_unavailable");
  // Covers the calls made so far: none of the refused clicks had touched an element by the time it
  // was refused.
  EXPECT_TRUE(sim->pattern_calls.empty());

  auto right = make_right_click_tool(services());
  // The pid has two missing texts: 12.5 is no integer at all and gives the form without a colon,
  // while -3 is an integer that fits no pid and gives the form with one. 4294967306 is 2^32 + 10,
  // which would turn into pid 10, a real process here, if it were cut to 32 bits; the range check
  // prevents that. The ctrl call has no target either, and the modifiers are reported first.
  for (const auto& [arguments, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"pid":12.5})", "Missing required integer field pid."},
           {R"({"pid":-3,"x":1,"y":1})", "Missing required integer field: pid"},
           {R"({"pid":4294967306,"x":1,"y":1})", "Field pid is out of range for u32: 4294967306"},
           {R"({"pid":10,"modifier":["ctrl"]})",
            "right_click modifiers require delivery_mode:\"foreground\" on Windows; PostMessage cannot carry live "
            "modifier-key state"},
           {R"({"pid":10,"x":1})", "Provide both x and y together, not just one."},
           {R"({"pid":10,"x":1,"y":1,"element_token":")" + token(5, 10) + R"("})",
            "Provide either element_token or (x, y), not both."},
           {R"({"pid":10})", "Provide element_token or (x, y) to address the right-click target."}}) {
    EXPECT_EQ(text_of(caller.call(*right, arguments)), text) << arguments;
  }
  auto twice = make_double_click_tool(services());
  // Unlike the right click, the double click does not refuse modifiers in the background: the same
  // arguments get past that point and fail for want of a target.
  EXPECT_EQ(text_of(caller.call(*twice, R"({"pid":10,"modifier":["ctrl"]})")),
            "Provide element_token or (x, y) to address the double-click target.");
}

// A background multi-click on a WinUI 3 element is that many invokes, 40 ms
// apart, the root held off around each; a failed invoke is refused.
TEST_F(SimScene, AWinUIMultiClickIsSeparateInvokesWithTheRootHeldOff) {
  add_window(6, 11, "WinUIDesktopWin32WindowClass");
  node->props.patterns = desktop::kInvoke;
  auto click = make_click_tool(services());
  // Two and three share one route and one text; the answer says "Double-invoked" for both, and the
  // number after the x tells them apart.
  for (const int count : {2, 3}) {
    SCOPED_TRACE(count);
    sim->pattern_calls.clear();
    sim->enable_calls.clear();
    // The time is taken from the services' own clock, which is also the one the pauses run on, so
    // the 40 ms gaps can be compared exactly.
    const auto before = services_.clock().now();
    auto r = caller.call(*click, R"({"pid":11,"window_id":6,"count":)" + std::to_string(count) +
                                     R"(,"element_token":")" + token(6, 11) + R"("})");
    ASSERT_FALSE(r.error()) << text_of(r);
    EXPECT_EQ(text_of(r), "✅ Double-invoked WinUI3 element [1] x" + std::to_string(count) +
                              " via UIA (pid 11, background, no foreground swap).");
    EXPECT_EQ(sim->pattern_calls, std::vector<desktop::Pattern>(count, desktop::kInvoke));
    std::vector<std::pair<desktop::WindowId, bool>> held;
    // The root is disabled and enabled again around each invoke, not once around the whole series.
    // For a count of 2 the record is off, on, off, on.
    for (int i = 0; i < count; ++i) held.insert(held.end(), {{6, false}, {6, true}});
    EXPECT_EQ(sim->enable_calls, held);
    // The pause lies between invokes, with none after the last: 40 ms for two and 80 ms for three.
    EXPECT_EQ(services_.clock().now() - before, std::chrono::milliseconds(40) * (count - 1));
  }
  sim->pattern_calls.clear();
  sim->enable_calls.clear();
  node->failing_patterns = desktop::kInvoke;
  auto refused = caller.call(*click, R"({"pid":11,"window_id":6,"count":2,"element_token":")" + token(6, 11) + R"("})");
  EXPECT_EQ(snapshots::testing::code_of(refused), "background_unavailable") << text_of(refused);
  EXPECT_EQ(sim->pattern_calls, std::vector<desktop::Pattern>{desktop::kInvoke});  // the first failure ends them
  // The failed invoke ended the series early, and the root must still be enabled again; a window
  // left disabled would take no more input from the user.
  EXPECT_TRUE(sim->windows.back().enabled);
  // Another island is no WinUI 3 window: its multi-click goes the usual way.
  sim->pattern_calls.clear();
  add_window(7, 12, "ApplicationFrameWindow");
  auto other = caller.call(*click, R"({"pid":12,"window_id":7,"count":2,"element_token":")" + token(7, 12) + R"("})");
  EXPECT_TRUE(sim->pattern_calls.empty()) << text_of(other);
  EXPECT_EQ(text_of(other), "posted input is not available on this desktop");  // the posted route here
}

// An expand of an island's element goes through its ExpandCollapse pattern
// with the root held off for the call alone, whatever it answers.
TEST_F(SimScene, AnExpandHoldsOffTheRootOfAWindowThatWouldComeForward) {
  add_window(6, 11, "ApplicationFrameWindow");
  node->props.patterns = desktop::kExpandCollapse;
  auto click = make_click_tool(services());
  const std::string expand = R"({"pid":11,"window_id":6,"action":"expand","element_token":")";
  // One expand is one off and on pair, and the same expected list serves the successful and the
  // failing call.
  const std::vector<std::pair<desktop::WindowId, bool>> held{{6, false}, {6, true}};
  auto r = caller.call(*click, expand + token(6, 11) + R"("})");
  EXPECT_EQ(text_of(r), "\u2705 Expanded UIA element [1] via ExpandCollapsePattern.");
  EXPECT_EQ(sim->pattern_calls, std::vector<desktop::Pattern>{desktop::kExpandCollapse});
  EXPECT_EQ(sim->enable_calls, held);

  sim->enable_calls.clear();
  node->failing_patterns = desktop::kExpandCollapse;
  r = caller.call(*click, expand + token(6, 11) + R"("})");
  // When the pattern call fails the error goes straight to the caller, with no coordinate click
  // tried in its place, and the window is enabled again before that.
  EXPECT_EQ(text_of(r), "ExpandCollapse.Expand failed: the pattern call failed (E_FAIL)");
  EXPECT_EQ(sim->enable_calls, held);
  EXPECT_TRUE(sim->windows.back().enabled);

  // No pattern: nothing is called and the window is left alone.
  sim->enable_calls.clear();
  sim->pattern_calls.clear();
  // The element now lacks the expand pattern, and the invoke it does offer is not used instead:
  // invoking could press the control where the caller asked for it to open.
  node->props.patterns = desktop::kInvoke;
  r = caller.call(*click, expand + token(6, 11) + R"("})");
  EXPECT_EQ(text_of(r), "ExpandCollapsePattern unavailable: the element has no such pattern");
  EXPECT_TRUE(sim->pattern_calls.empty());
  EXPECT_TRUE(sim->enable_calls.empty());
}

// A provider that does not answer the hit test in time is reported, with
// nothing else tried: the click's effect stays unknown, not refused.
TEST_F(SimScene, AnUnansweredPixelHitTestSendsNoFallbackInput) {
  add_window(5, 10, "Button");
  // The provider hangs on a clock of its own until the test is done, so
  // the call's deadline, on the instant clock, always comes first.
  auto hang_clock = std::make_shared<velmoran::test_support::ManualClock>();
  sim->set_clock(hang_clock);
  // One minute is longer than the click is ready to wait, so the call gives up while the provider
  // is still inside its hit test.
  sim->tree_hang = std::chrono::minutes(1);
  auto tool = make_click_tool(services());
  caller.options.native_window_pixels = true;
  auto r = caller.call(*tool, R"({"pid":10,"window_id":5,"x":40,"y":50})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r),
            "UIA pixel click timeout for pid 10. No fallback input was sent. The click effect is unknown; inspect "
            "the target state before another action. If the provider does not recover, retry this action with "
            "delivery_mode:\"foreground\".");
  ASSERT_TRUE(r.structured);
  const auto& o = r.structured->as_object();
  // The status word is also put into the escalation's sentence, which is why that reads "the UIA
  // provider is timeout". Changing the word changes both.
  EXPECT_EQ(o.at("uia_status"), "timeout");
  EXPECT_EQ(o.at("path"), "ax");
  EXPECT_EQ(o.at("verified"), false);
  EXPECT_EQ(o.at("effect"), "unverifiable");
  EXPECT_EQ(o.at("code"), "background_unavailable");
  EXPECT_EQ(o.at("suggestion"), "Retry this action with delivery_mode:\"foreground\".");
  EXPECT_EQ(o.at("escalation").at("reason"),
            "the UIA provider is timeout; retry this action with delivery_mode:\"foreground\".");
  // After a timeout the provider may still be working, so a second click by other means could act
  // twice. That is why no real input follows.
  EXPECT_TRUE(sim->sent.empty());
  // The provider answers at last; its thread reopens the gate and ends.
  hang_clock->wait_for_timers(1);
  // Advancing by the full length of the hang lets the provider's thread return.
  hang_clock->advance(std::chrono::minutes(1));
  // The provider runs on a thread of its own, so the idle state is polled for in real time, up to
  // 30 seconds, instead of being read once. Waiting here also keeps that thread from still using
  // the simulated desktop when the test ends.
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return services_.uia_provider_gate()->state() == desktop::SingleFlightGate::State::idle; },
      std::chrono::seconds(30)));
}

// A WinUI 3 window drops posted input: a pixel double-click behind is
// refused before any input, and in front it is two plain left clicks, the
// published modifier list held by nothing.
TEST_F(SimScene, AWinUIPixelDoubleClickIsRefusedBehindAndPlainInFront) {
  add_window(6, 11, "WinUIDesktopWin32WindowClass");
  auto twice = make_double_click_tool(services());
  caller.options.native_window_pixels = true;
  // The closing brace is left open so that the second call can add its delivery mode to the same
  // arguments.
  const std::string at = R"({"pid":11,"window_id":6,"x":40,"y":50,"modifier":["ctrl"])";
  auto r = caller.call(*twice, at + "}");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << text_of(r);
  EXPECT_TRUE(sim->sent.empty());
  r = caller.call(*twice, at + R"(,"delivery_mode":"FOREGROUND"})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Sent double-click via SendInput to pid 11 at screen (40,50) (delivery_mode:foreground).");
  std::vector<bool> left;
  // Looks at every sent event twice over: none may be a key, which shows that the ctrl in the
  // arguments was not pressed, and those of button 1 are kept in order.
  for (const auto& e : sim->sent) {
    EXPECT_NE(e.kind, desktop::InputEvent::Kind::key);
    if (e.kind == desktop::InputEvent::Kind::button && e.button == 1) left.push_back(e.down);
  }
  // Two full presses, each let go before the next: down, up, down, up.
  EXPECT_EQ(left, (std::vector{true, false, true, false}));
}

// What a double click reads of its arguments: a pid that fits, numbers that
// are numbers, a window_id only when it is a non-negative integer, and
// from_zoom only when it is JSON true; any mode but the two names is the
// background.
TEST_F(SimScene, ADoubleClickReadsOnlyArgumentsOfTheirOwnType) {
  add_window(6, 11, "Notepad");
  auto twice = make_double_click_tool(services());
  caller.options.native_window_pixels = true;
  const std::string sent = "\u2705 Sent double-click via SendInput to pid 11 at screen (40,50) (delivery_mode:foreground).";
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is answered like
  // a pid given as text. A coordinate given as text counts as absent: with a good y it leaves one
  // of two, and alone it leaves no target at all. A window_id of -6 or 6.5 is dropped too, so the
  // window is looked up by pid 77, which has none.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pid":9223372036854775808,"x":1,"y":1})", "Missing required integer field pid."},
      {R"({"pid":"11","x":1,"y":1})", "Missing required integer field pid."},
      {R"({"pid":11,"x":"40","y":50})", "Provide both x and y together, not just one."},
      {R"({"pid":11,"x":"40"})", "Provide element_token or (x, y) to address the double-click target."},
      {R"({"pid":77,"window_id":-6,"x":40,"y":50})", "No windows found for pid 77. Provide window_id."},
      {R"({"pid":77,"window_id":6.5,"x":40,"y":50})", "No windows found for pid 77. Provide window_id."},
      {R"({"pid":11,"window_id":6,"x":40,"y":50,"from_zoom":"true","delivery_mode":"Foreground"})", sent},
      {R"({"pid":11,"x":40,"y":50,"delivery_mode":"foreground"})", sent},
      // The posted route, which this desktop does not offer.
      {R"({"pid":11,"window_id":6,"x":40,"y":50,"delivery_mode":"sideways"})",
       "posted input is not available on this desktop"},
  };
  for (const auto& [arguments, text] : cases) EXPECT_EQ(text_of(caller.call(*twice, arguments)), text) << arguments;
  // A real true is honoured, and the missing zoom context stops the click even though the options
  // say the pixels are the window's own.
  auto zoomed = caller.call(*twice, R"({"pid":11,"window_id":6,"x":40,"y":50,"from_zoom":true})");
  EXPECT_EQ(snapshots::testing::code_of(zoomed), "zoom_context_missing") << text_of(zoomed);
}

// A Chromium render window takes the click in front even where the
// desktop will not hand it the activation: it is raised, not activated.
TEST_F(SimScene, AChromiumWindowIsClickedInFrontWithoutExactActivation) {
  add_window(5, 10, "Chrome_WidgetWin_1");
  // The simulated desktop now withholds the activation. The click below must therefore succeed on
  // the raise alone.
  sim->foreground_locked = true;
  auto twice = make_double_click_tool(services());
  caller.options.native_window_pixels = true;
  // No delivery mode is given, so this is a background call, yet the answer names SendInput: for a
  // Chromium window the click is delivered in front.
  auto r = caller.call(*twice, R"({"pid":10,"window_id":5,"x":40,"y":50})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 Sent double-click via SendInput to pid 10 at screen (40,50) (Chromium target).");
  EXPECT_FALSE(sim->sent.empty());

  // A window the raise cannot lift the page over keeps the point: nothing is sent.
  sim->sent.clear();
  // The front of the list is the top of the window order. The cover spans (0,0) to (800,600) and
  // so takes in the click point (40,50), where a press would land on it and not on the page.
  sim->windows.insert(sim->windows.begin(), {.id = 7, .title = "Cover", .pid = 20, .class_name = "Notepad",
                                             .rect = desktop::Rect{0, 0, 800, 600}});
  r = caller.call(*twice, R"({"pid":10,"window_id":5,"x":40,"y":50})");
  EXPECT_TRUE(r.error());
  EXPECT_NE(text_of(r).find("the click point (40,50) is covered by HWND 0x7, not target HWND 0x5; no mouse input "
                            "was sent"),
            std::string::npos)
      << text_of(r);
  EXPECT_TRUE(sim->sent.empty());
}

// A press on the page hands it the focus; the window the user had in front
// gets it back, also when the rest of the click's input was not taken.
TEST_F(SimScene, AChromiumClickGivesTheFrontBackWhetherOrNotItLanded) {
  add_window(5, 10, "Chrome_WidgetWin_1");
  auto right = make_right_click_tool(services());
  caller.options.native_window_pixels = true;
  sim->windows.push_back({.id = 7, .title = "Notes", .pid = 20, .class_name = "Notepad",
                          .rect = desktop::Rect{900, 0, 1200, 300}});
  // The first pass has no limit and the click is taken whole. The second lets the desktop take a
  // single event, so the click breaks off part way and must be reported as an error.
  for (const std::optional<std::size_t> limit : {std::optional<std::size_t>(), std::optional<std::size_t>(1)}) {
    sim->front = 7;
    sim->sent.clear();
    sim->insert_limit = limit;
    // After the first event sent, window 5 becomes the front one, as when a press activates the
    // page. Without this the front would stay at 7 in both passes and the last check would prove
    // nothing.
    sim->front_after_sent = {1, 5};
    auto r = caller.call(*right, R"({"pid":10,"window_id":5,"x":40,"y":50})");
    EXPECT_EQ(r.error(), limit.has_value()) << text_of(r);
    if (!limit) {
      EXPECT_EQ(text_of(r), "\u2705 Sent right-click via SendInput to pid 10 at screen (40,50) (Chromium target).");
    }
    EXPECT_FALSE(sim->sent.empty());
    // The front is back at window 7 in the failing pass too, so giving it back cannot hang on the
    // click having succeeded.
    EXPECT_EQ(sim->front, 7u) << text_of(r);
  }
  sim->insert_limit.reset();
  sim->front_after_sent.reset();
}

// The agent cursor goes to a clicked element with its frame (moved to
// where the element is now for right and double clicks); a coordinate
// target has none.
TEST_F(SimScene, TheCursorOutlinesTheElementAGestureTargets) {
  add_window(5, 10, "Button");
  // Stands in for the overlay and notes the frame it is handed. The coroutine finishes at once, so
  // the cursor adds no waiting to the calls under test.
  struct Recorded : ActionOverlay {
    std::vector<std::optional<desktop::ScreenRect>> focus;
    boost::asio::awaitable<void> animate_cursor_for_action(std::string, double, double,
                                                           std::optional<desktop::ScreenRect> f) override {
      focus.push_back(f);
      co_return;
    }
  };
  auto overlay = std::make_shared<Recorded>();
  // The overlay is set on a copy, which leaves the fixture's own services without it.
  InputServices s = services();
  s.overlay = overlay;
  auto element = sim->open_tree_reader().value()->window_element(5).value();
  // The row carries its point (40,50) and its edges: left 30, top 45, right 50, bottom 55. The
  // overlay is given a position and a size instead, so these edges become 30, 45, 20 wide and 10
  // high.
  const snapshots::SnapshotRow row{snapshots::RowKind::element, element, 40, 50, true, 30, 45, 50, 55};
  auto recorded = store->record_snapshot(10, 5, {snapshots::SnapshotRow{}, row}, std::nullopt, 1.0);
  const std::string token = snapshots::format_element_token(recorded->number, 1);
  caller.options.native_window_pixels = true;
  for (auto* make : {&make_click_tool, &make_right_click_tool, &make_double_click_tool}) {
    overlay->focus.clear();
    auto tool = (*make)(s);
    (void)caller.call(*tool, R"({"pid":10,"element_token":")" + token + R"("})");
    (void)caller.call(*tool, R"({"pid":10,"window_id":5,"x":1,"y":2})");
    // The results of the two calls are thrown away, because what counts is that the overlay was
    // told once for the element and once for the coordinate, whatever became of the click.
    ASSERT_EQ(overlay->focus.size(), 2u);
    EXPECT_EQ(overlay->focus[0], (desktop::ScreenRect{30, 45, 20, 10}));
    EXPECT_EQ(overlay->focus[1], std::nullopt);
  }
  caller.options.native_window_pixels = false;

  // Only the position moves, by 7 right and 5 up: 30 + 7 = 37 and 45 - 5 = 40. Width and height
  // stay 20 and 10.
  EXPECT_EQ(element_screen_rect(row, 7, -5), (desktop::ScreenRect{37, 40, 20, 10}));
  // Three ways to have no outline: left and right both 30, so no width; top and bottom both 45, so
  // no height; and edges that are filled in but marked as not read.
  for (const auto& empty : {snapshots::SnapshotRow{snapshots::RowKind::element, element, 40, 50, true, 30, 45, 30, 55},
                            snapshots::SnapshotRow{snapshots::RowKind::element, element, 40, 50, true, 30, 45, 50, 45},
                            snapshots::SnapshotRow{snapshots::RowKind::element, element, 40, 50, false, 30, 45, 50, 55}}) {
    EXPECT_EQ(element_screen_rect(empty, 0, 0), std::nullopt);
  }
}

TEST_F(SimScene, AnElementReportedOffScreenIsScrolledInOrRefusedThoughItsPointLiesInTheWindow) {
  add_window(5, 10, "Button");
  const auto element = SimDesktop::element_of(node);
  const auto check = [&] {
    // The answer is a variant: the point to click, or a finished refusal that the caller hands on
    // as it is. The number 3 and the word "clicking" are used for the wording of the refusal.
    return ensure_element_actionable(*sim, desktop::WindowId{5}, 3, desktop::Point{40, 50}, "clicking",
                                     CheckedElement{element});
  };
  auto shown = check();
  ASSERT_TRUE(std::holds_alternative<desktop::Point>(shown));
  // For an element in view the point given comes back unchanged.
  EXPECT_EQ(std::get<desktop::Point>(shown), (desktop::Point{40, 50}));
  // This desktop cannot scroll an element into view: the click is refused
  // before any input, with the point it was given.
  node->offscreen = true;
  auto hidden = check();
  ASSERT_TRUE(std::holds_alternative<ToolResult>(hidden));
  const auto& refused = std::get<ToolResult>(hidden);
  EXPECT_EQ(snapshots::testing::code_of(refused), "element_not_visible");
  EXPECT_EQ(text_of(refused),
            "Element [3] resolves to (40,50) but is not visibly actionable \u2014 tried UIA ScrollIntoView but it is "
            "still off-screen, so clicking would land on whatever covers that point. Make the window taller or "
            "scroll the region into view, then retry.");
  EXPECT_TRUE(sim->sent.empty());
}

// The virtual desktop is the box around every monitor: a point just off
// it is refused though the window's rectangle reaches there, and a monitor
// to the left takes it in.
TEST_F(SimScene, APointOffTheVirtualDesktopIsRefusedThoughItsWindowReachesThere) {
  add_window(5, 10, "Button");
  // The window spans -100 to 800 across and 0 to 1200 down, so every point in the table lies
  // inside it. A refusal can then come only from the monitors.
  sim->window(5).rect = desktop::Rect{-100, 0, 800, 1200};
  const auto element = SimDesktop::element_of(node);
  const auto check = [&](desktop::Point p) {
    return ensure_element_actionable(*sim, desktop::WindowId{5}, 2, p, "clicking", CheckedElement{element});
  };
  struct Case {
    std::vector<desktop::Rect> monitors;
    desktop::Point point;
    bool refused;
  };
  // On one 1920 by 1080 monitor x = 0 is the first column and y = 1079 the last row, so (-1,50)
  // and (10,1080) both fall just outside: the right and bottom edges are not part of the area. A
  // second monitor from -1920 to 0 makes x = -1 valid.
  const Case cases[] = {
      {{{0, 0, 1920, 1080}}, {-1, 50}, true},
      {{{0, 0, 1920, 1080}}, {0, 50}, false},
      {{{0, 0, 1920, 1080}}, {10, 1080}, true},
      {{{0, 0, 1920, 1080}, {-1920, 0, 0, 1080}}, {-1, 50}, false},
  };
  for (const auto& c : cases) {
    sim->monitors_list = c.monitors;
    auto r = check(c.point);
    // The refusal's text is the same for each refused point but for its numbers, so this label is
    // what tells a failing case from the others.
    const std::string what = fmt::format("({},{}) on {} monitors", c.point.x, c.point.y, c.monitors.size());
    if (!c.refused) {
      ASSERT_TRUE(std::holds_alternative<desktop::Point>(r)) << what;
      EXPECT_EQ(std::get<desktop::Point>(r), c.point) << what;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ToolResult>(r)) << what;
    const auto& refused = std::get<ToolResult>(r);
    EXPECT_EQ(snapshots::testing::code_of(refused), "element_not_visible") << what;
    EXPECT_EQ(text_of(refused),
              fmt::format("Element [2] resolves to ({},{}) inside window 0x5, but that point is outside the live "
                          "Windows virtual desktop. The bounds may be a stale iconic position, so clicking was refused "
                          "before input dispatch. Restore or move the window onto a display, then re-snapshot with "
                          "get_window_state before retrying.",
                          c.point.x, c.point.y))
        << what;
  }
  EXPECT_TRUE(sim->sent.empty());
}

// A row read while its window was minimized, the window since restored:
// its point is where the window lay, so a route that sends coordinates
// takes the element's place afresh or refuses; patterns need no point.
TEST_F(SimScene, ARowReadWhileItsWindowWasMinimizedIsPlacedAfreshOrRefused) {
  add_window(5, 10, "Button");
  add_window(6, 10, "Chrome_WidgetWin_1");
  add_window(7, 10, "SALFRAME");
  sim->window(7).legacy = std::make_shared<desktop::testing::SimLegacyNode>();
  node->props.patterns = desktop::kInvoke;
  const auto click = make_click_tool(services());
  const auto right = make_right_click_tool(services());
  const auto twice = make_double_click_tool(services());
  const auto type = make_type_text_tool(services());
  // The gap is filled with the action's own words, such as "clicking" or "foreground typing".
  // Because the text is a string made at run time and not a literal, fmt needs fmt::runtime to
  // accept it as a format.
  const std::string not_visible =
      "Element [1] resolves to (40,50) but is not visibly actionable \u2014 tried UIA ScrollIntoView but it is still "
      "off-screen, so {} would land on whatever covers that point. Make the window taller or scroll the region into "
      "view, then retry.";
  struct Case {
    const engine::DriverTool* tool;
    desktop::WindowId window;
    const char* arguments;  // besides pid and element_token
    bool marked;
    bool placed;  // the element reads a live place, (110,110)
    std::string text;
    const char* code = "";  // of a refusal
  };
  // Unmarked rows keep their point (40,50) even without a live place. A marked row sent by
  // coordinates needs the place: with it the click goes to (110,110), without it the click is
  // refused. The left background click goes through invoke and is let through in spite of both. On
  // the Chromium window a marked row is refused even though the element has a live place.
  const Case cases[] = {
      {click.get(), 5, R"("delivery_mode":"foreground")", true, true,
       "\u2705 Performed SendInput click on [1] at screen (110,110) (delivery_mode:foreground)."},
      {click.get(), 5, R"("delivery_mode":"foreground")", true, false, fmt::format(fmt::runtime(not_visible),
       "a foreground click"), "element_not_visible"},
      {click.get(), 5, R"("delivery_mode":"foreground")", false, false,
       "\u2705 Performed SendInput click on [1] at screen (40,50) (delivery_mode:foreground)."},
      // The pattern acts on the element wherever it is.
      {click.get(), 5, R"("button":"left")", true, false, "\u2705 Performed UIA Invoke on [1] (screen (40,50))."},
      // Posted messages go to the element's place as read now: none is refused.
      {click.get(), 5, R"("button":"right")", true, false, fmt::format(fmt::runtime(not_visible), "clicking"),
       "element_not_visible"},
      {click.get(), 5, R"("button":"right")", true, true, "posted input is not available on this desktop"},
      {click.get(), 5, R"("button":"right")", false, false, "posted input is not available on this desktop"},
      {click.get(), 6, R"("button":"left")", true, true,
       "Element [1] resolves to (40,50), which was read while window 0x6 was minimized. Re-snapshot with "
       "get_window_state before retrying.",
       "element_not_visible"},
      // A legacy row cannot be placed afresh.
      {click.get(), 7, R"("button":"left")", true, true, fmt::format(fmt::runtime(not_visible), "clicking"),
       "element_not_visible"},
      {right.get(), 5, R"("delivery_mode":"foreground")", true, true,
       "\u2705 Sent right-click via SendInput on [1] at screen (110,110) (delivery_mode:foreground)."},
      {twice.get(), 5, R"("delivery_mode":"foreground")", true, false,
       fmt::format(fmt::runtime(not_visible), "double-clicking"), "element_not_visible"},
      {type.get(), 5, R"("delivery_mode":"foreground","text":"ab")", true, false,
       fmt::format(fmt::runtime(not_visible), "foreground typing"), "element_not_visible"},
  };
  for (const auto& c : cases) {
    // The centre of the square from 100 to 120 is the live place (110,110). Without a rectangle
    // the element cannot say where it is now, which is what brings out the refusals.
    node->props.rect = c.placed ? std::optional(desktop::Rect{100, 100, 120, 120}) : std::nullopt;
    const bool legacy = c.window == 7;
    // The legacy window hands out its object by a different call than the element tree does, and
    // the row's kind below has to match the one used.
    const auto element = legacy ? sim->legacy_object(7).value().object
                                : sim->open_tree_reader().value()->window_element(c.window).value();
    snapshots::SnapshotRow row{legacy ? snapshots::RowKind::legacy : snapshots::RowKind::element,
                               element, 40, 50, true, 30, 45, 50, 55};
    row.legacy_role = legacy ? std::optional(0x2B) : std::nullopt;
    row.read_while_minimized = c.marked;
    // Recorded anew for each case, since the mark and the element belong to the row and the token
    // must point at this very row. Index 1 is the row after the default one.
    auto recorded = store->record_snapshot(10, c.window, {snapshots::SnapshotRow{}, row}, std::nullopt, 1.0);
    const std::string token = snapshots::format_element_token(recorded->number, 1);
    sim->sent.clear();
    // The doubled braces are literal braces to fmt; the case's own arguments are pasted in as
    // further members after the token.
    auto r = caller.call(*c.tool, fmt::format(R"({{"pid":10,"element_token":"{}",{}}})", token, c.arguments));
    const std::string what = fmt::format("{} on window {} {}", c.tool->descriptor().name, c.window, c.arguments);
    EXPECT_EQ(text_of(r), c.text) << what;
    EXPECT_EQ(snapshots::testing::code_of(r), c.code) << what;
    // The first character decides: an empty code marks a case that was not refused for visibility.
    // Two such cases still end in an error, from the posted route that this desktop does not have,
    // so no success is claimed for them here.
    if (*c.code) {
      EXPECT_TRUE(r.error()) << what;
      // The refusal's message inside the structured content repeats the text in full, so a caller
      // reading only one of the two loses nothing.
      EXPECT_EQ(r.structured->at("refusal").at("message"), boost::json::value(c.text)) << what;
      EXPECT_TRUE(sim->sent.empty()) << what;
    }
  }
}

// The guard stands in front of a tool and compares the pid with the window's real owner. It
// answers a mismatch itself, and passes on calls it cannot judge for the inner tool to deal with.
TEST_F(SimScene, TheGuardRefusesAWindowOfAnotherProcess) {
  add_window(5, 10, "Button");
  auto seen = std::make_shared<std::vector<boost::json::value>>();
  auto inner = engine::testing::fake("click", engine::testing::echo_body(seen));
  // The inner tool is marked as able to run in the background beside others, so the last check of
  // this test shows that the guard takes this away.
  inner->background = true;
  // The owner is asked for through a function at call time, so a window that changes hands is
  // judged by its present owner. The return type of the second function is written out because a
  // lambda would otherwise return the words by value.
  WindowTargetGuard guard(std::move(inner), [this](std::uint64_t w) { return window_owner(*sim, w); }, nullptr,
                          [this]() -> const desktop::DesktopWords& { return sim->words(); }, pool.executor());
  struct Case {
    const char* arguments;
    const char* refusal;  // empty: passed through
  };
  // The 2^32 pid can belong to no process, so that refusal names no owner. Window 0 has none and
  // is reported as not found. The exact scope "desktop" lifts the check, while "Desktop" does not.
  // A pid of -1 or 12.0 is no usable number and goes through, leaving the complaint to the tool.
  const Case cases[] = {
      {R"({"pid":11,"window_id":5})",
       R"({"code":"window_target_mismatch","effect":"refused","owner_pid":10,"pid":11,"window_id":5})"},
      {R"({"pid":10,"window_id":0})", R"({"code":"window_target_not_found","effect":"refused","pid":10,"window_id":0})"},
      {R"({"pid":4294967296,"window_id":5})",
       R"({"code":"window_target_mismatch","effect":"refused","pid":4294967296,"window_id":5})"},
      {R"({"pid":11,"window_id":5,"scope":"desktop"})", ""},
      {R"({"pid":11,"window_id":5,"scope":"Desktop"})",
       R"({"code":"window_target_mismatch","effect":"refused","owner_pid":10,"pid":11,"window_id":5})"},
      {R"({"pid":-1,"window_id":5})", ""},
      {R"({"pid":12.0,"window_id":5})", ""},
      {R"({"pid":10,"window_id":5})", ""},
  };
  for (const auto& c : cases) {
    // The inner tool records its calls in seen, so the count before and after tells whether it
    // ran: unchanged on a refusal, one more when passed through.
    const std::size_t before = seen->size();
    auto r = caller.call(guard, c.arguments);
    if (*c.refusal) {
      EXPECT_EQ(serialize(*r.structured), c.refusal) << c.arguments;
      EXPECT_EQ(seen->size(), before);
    } else {
      EXPECT_EQ(seen->size(), before + 1) << c.arguments;
    }
  }
  EXPECT_EQ(text_of(caller.call(guard, R"({"pid":11,"window_id":5})")), "window_id 5 belongs to pid 10, not pid 11.");
  EXPECT_EQ(text_of(caller.call(guard, R"({"pid":4294967296,"window_id":5})")),
            "pid is outside the Windows process-id range.");
  // A tool that may run beside other input does not once guarded.
  EXPECT_FALSE(guard.concurrent_background(boost::json::object{{"pid", 10}, {"window_id", 5}}));
}

// Reads a pinned descriptor whole, its final newline included. If the file cannot be opened the
// result is an empty string, so the comparison with a published descriptor fails.
std::string golden(std::string_view name) {
  std::ifstream in(::velmoran::test_support::source_dir() + "/tests/fixtures/driver_input/" + std::string(name) + ".json");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A provider that does not answer costs the click four seconds, once: its
// thread holds the gate, and later hit tests answer busy at once, without
// starting another, until it returns.
TEST(HitTestInvoke, AHungProviderTimesOutThenAnswersBusyUntilItReturns) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  auto sim = std::make_shared<SimDesktop>();
  sim->set_clock(clock);
  desktop::DesktopServices services{sim, clock};
  velmoran::async::LoopPool loops{1};
  sim->tree_hang = 5s;
  // The worker blocks its thread until it has an answer, so it runs on the pool and hands back a
  // future; on the test's thread nobody would be left to move the clock.
  auto first = boost::asio::post(loops.next(), std::packaged_task<HitTestInvokeStatus()>(
                                                   [&] { return hit_test_invoke_worker(services, 4660, 10, 10); }));
  // The clock may move only once the provider is really hanging and both timers are set. Moving it
  // sooner would let the timers start from a later time, and the steps below would no longer add
  // up.
  sim->wait_for_hung_probe();
  clock->wait_for_timers(2);  // the provider's five seconds and the call's deadline
  // One millisecond short of the four-second deadline: the future must still be open here, and the
  // next millisecond must close it.
  clock->advance(3999ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(first.get(), HitTestInvokeStatus::timeout);
  // Called directly on the test's thread. It can return without the clock moving because a busy
  // gate is answered before any wait begins.
  EXPECT_EQ(hit_test_invoke_worker(services, 4660, 10, 10), HitTestInvokeStatus::busy);
  // 3999 ms, 1 ms and 1 s make the full five seconds of the hang.
  clock->advance(1s);  // the provider returns and its thread reopens the gate
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return services.uia_provider_gate()->state() == desktop::SingleFlightGate::State::idle; }, 30s));
  // With the gate idle again the call gets past it and looks for window 4660, which does not
  // exist. An answer other than busy is the proof that the gate reopened.
  EXPECT_EQ(hit_test_invoke_worker(services, 4660, 10, 10), HitTestInvokeStatus::unavailable);  // no such window
}

// A list item that expands, with a small button inside it and a text field
// beside the button: the point picks the smallest invokable element, its
// edges included; what expands is expanded; a field is never invoked.
TEST(HitTestInvoke, PicksTheSmallestInvokableElementUnderThePoint) {
  // Builds an element from its type, its edges and the patterns it offers; a pattern value of 0
  // makes it one that cannot be acted on.
  auto node = [](std::string type, desktop::Rect rect, std::uint8_t patterns) {
    auto n = std::make_shared<SimNode>();
    n->props.control_type = std::move(type);
    n->props.rect = rect;
    n->props.patterns = patterns;
    return n;
  };
  auto item = node("ListItem", {0, 0, 400, 100}, desktop::kExpandCollapse);
  item->props.has_children = true;
  // Both children offer invoke and lie inside the item. The button covers 50 by 30 pixels against
  // the item's 400 by 100, so size picks it over the item. The field is smaller than the item as
  // well but is ruled out by its type, and the item behind it is used.
  item->children = {node("Button", {10, 10, 60, 40}, desktop::kInvoke),
                    node("Edit", {100, 10, 300, 40}, desktop::kInvoke)};
  auto root = node("Window", {0, 0, 800, 600}, 0);
  root->props.has_children = true;
  root->children = {item, node("Edit", {0, 200, 300, 240}, desktop::kInvoke)};
  struct Case {
    std::int32_t x, y;
    HitTestInvokeStatus status;
    std::vector<desktop::Pattern> calls;
  };
  // The point (60,40) lies exactly on the button's right and bottom edges and still counts as
  // inside. This differs from the monitor area in the visibility check, where those edges are
  // outside.
  const Case cases[] = {
      {30, 20, HitTestInvokeStatus::invoked, {desktop::kInvoke}},          // the button, not the item round it
      {60, 40, HitTestInvokeStatus::invoked, {desktop::kInvoke}},          // the button's right and bottom edge
      {80, 50, HitTestInvokeStatus::invoked, {desktop::kExpandCollapse}},  // the item alone: expanded
      {150, 20, HitTestInvokeStatus::invoked, {desktop::kExpandCollapse}}, // the field inside it is passed over
      {100, 220, HitTestInvokeStatus::missed, {}},                         // a field alone is never invoked
  };
  for (const auto& c : cases) {
    // Each case gets a new desktop, so its list of pattern calls starts empty; the tree is shared
    // among them.
    auto sim = std::make_shared<SimDesktop>();
    sim->windows.push_back(
        {.id = 5, .title = "App", .pid = 10, .class_name = "Plain", .rect = desktop::Rect{0, 0, 800, 600}, .tree = root});
    desktop::DesktopServices services{sim, std::make_shared<velmoran::test_support::ManualClock>()};
    velmoran::log::Capture log;
    EXPECT_EQ(hit_test_invoke_worker(services, 5, c.x, c.y), c.status) << c.x << "," << c.y;
    EXPECT_EQ(sim->pattern_calls, c.calls) << c.x << "," << c.y;
    // A miss says where it looked and how much of the tree it read.
    const auto messages = log.messages();
    // The 4 counts the item, its button and field, and the field on its own. The root window is
    // not among them, as the message speaks of descendants.
    const bool told = std::ranges::find(messages, fmt::format("no Invoke/ExpandCollapse descendant of 0x5 contains "
                                                              "screen ({},{}) (scanned 4 elems)",
                                                              c.x, c.y)) != messages.end();
    EXPECT_EQ(told, c.status == HitTestInvokeStatus::missed)
        << c.x << "," << c.y << ": " << (messages.empty() ? "" : messages.back());
  }
}

// Window 5 of pid 10 with one button at (10,10)-(60,40) that offers
// invoke; `failing` the patterns whose call fails.
desktop::testing::SimWindow window_with_button(std::string window_class, std::uint8_t failing) {
  // The button covers (30,20), the point the tests below aim at, and the root carries no patterns,
  // so the button is the one thing there to invoke.
  auto button = std::make_shared<SimNode>();
  button->props.control_type = "Button";
  button->props.rect = desktop::Rect{10, 10, 60, 40};
  button->props.patterns = desktop::kInvoke;
  button->failing_patterns = failing;
  auto root = std::make_shared<SimNode>();
  root->props.control_type = "Window";
  root->props.rect = desktop::Rect{0, 0, 800, 600};
  root->props.has_children = true;
  root->children = {button};
  return {.id = 5, .title = "App", .pid = 10, .class_name = std::move(window_class),
          .rect = desktop::Rect{0, 0, 800, 600}, .tree = root};
}

// The invoke holds off the root of an island or a Chromium window for
// exactly the call, whatever it answers, and logs an invoke that failed.
TEST(HitTestInvoke, HoldsOffTheRootOfAWindowThatWouldComeForwardAndLogsAFailedInvoke) {
  // A row holds the window class, whether the invoke fails, the status expected and the exact
  // calls that switch the root off and on.
  struct Case {
    std::string window_class;
    bool fails;
    HitTestInvokeStatus status;
    std::vector<std::pair<desktop::WindowId, bool>> enables;
  };
  // The class alone decides about holding the root off: the plain window is never disabled, though
  // its invoke fails just like that of the frame window. A failing invoke is reported as missed,
  // the same status as when nothing was found, so the log line is what tells the two apart.
  const Case cases[] = {
      {"Chrome_WidgetWin_1", false, HitTestInvokeStatus::invoked, {{5, false}, {5, true}}},
      {"ApplicationFrameWindow", true, HitTestInvokeStatus::missed, {{5, false}, {5, true}}},
      {"Plain", true, HitTestInvokeStatus::missed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    auto sim = std::make_shared<SimDesktop>();
    sim->windows.push_back(window_with_button(c.window_class, c.fails ? desktop::kInvoke : 0));
    desktop::DesktopServices services{sim, std::make_shared<velmoran::test_support::ManualClock>()};
    velmoran::log::Capture log;
    EXPECT_EQ(hit_test_invoke_worker(services, 5, 30, 20), c.status);
    EXPECT_EQ(sim->enable_calls, c.enables);
    // For the two held windows this means enabled again, for the plain one that it was left alone.
    EXPECT_TRUE(sim->windows[0].enabled);
    const auto messages = log.messages();
    const bool logged = std::ranges::find(messages, "UIA Invoke (windowed) at (30,20) failed: the pattern call failed "
                                                    "(E_FAIL)") != messages.end();
    EXPECT_EQ(logged, c.fails);
  }
}

// A provider that answers after the click gave up on it finds the element
// but acts on nothing: the caller was told that no input was sent.
TEST(HitTestInvoke, AHitThatArrivesAfterTheDeadlineIsNotActedOn) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  auto sim = std::make_shared<SimDesktop>();
  sim->set_clock(clock);
  // The window and its button are real and would be invoked at (30,20), so the missing pattern
  // call at the end can only be due to the deadline.
  sim->windows.push_back(window_with_button("Plain", 0));
  desktop::DesktopServices services{sim, clock};
  velmoran::async::LoopPool loops{1};
  sim->tree_hang = 5s;
  velmoran::log::Capture log;
  auto first = boost::asio::post(loops.next(), std::packaged_task<HitTestInvokeStatus()>(
                                                   [&] { return hit_test_invoke_worker(services, 5, 30, 20); }));
  // As in the timeout test, the provider must be hanging and both timers set before the clock
  // moves, or the four seconds would not reach the deadline.
  sim->wait_for_hung_probe();
  clock->wait_for_timers(2);
  clock->advance(4s);
  EXPECT_EQ(first.get(), HitTestInvokeStatus::timeout);
  // The provider's five seconds are now over, one second after the caller got its answer, and it
  // goes on to find the button.
  clock->advance(1s);
  // Waits until the late hit test has left the gate. Reading the pattern calls earlier could pass
  // merely because the provider had not got that far yet.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return services.uia_provider_gate()->state() != desktop::SingleFlightGate::State::in_flight; }, 30s));
  EXPECT_TRUE(sim->pattern_calls.empty());
  const auto messages = log.messages();
  // The log line shows that the late hit was found and dropped at the last step, and not that the
  // search had come up empty.
  EXPECT_NE(std::ranges::find(messages, "UIA hit-test invoke cancelled before activation"), messages.end());
}

// Holds name, description and input schema to stored copies, then asks a real schema validator
// what the published bounds accept. A change to a descriptor needs the stored copy changed with
// it.
TEST(Descriptors, ArePublishedAsPinned) {
  for (const auto* d : {&click_descriptor(), &right_click_descriptor(), &double_click_descriptor()}) {
    boost::json::object published{{"name", d->name}, {"description", d->description}, {"inputSchema", d->input_schema}};
    // The members are written in sorted order, so the order in which a schema is built does not
    // matter, while a change to a single character of the text does. The added newline matches the
    // end of the stored file.
    EXPECT_EQ(velmoran::json::write_sorted(value(published)) + "\n", golden(d->name)) << d->name;
    EXPECT_EQ(d->annotations, (contract::ToolAnnotations{false, true, false, true}));
  }
  // The addresses are compared, not the contents: the descriptor is one lasting object, so
  // pointers to it such as those in the loop above stay valid.
  EXPECT_EQ(&click_descriptor(), &click_descriptor());
  EXPECT_EQ(double_click_descriptor().description.size(), 890u);

  // ajv compiles the three in strict mode and holds calls to the published bounds.
  boost::json::object question{
      {"schemas", boost::json::object{{"click", click_descriptor().input_schema},
                                      {"right_click", right_click_descriptor().input_schema},
                                      {"double_click", double_click_descriptor().input_schema}}},
      {"instances", parse(R"([["click",{"pid":1,"x":2,"y":3,"count":3,"button":"middle"}],["click",{"count":0}],
                              ["click",{"count":4}],["click",{"capture_id":""}],["click",{"scope":"screen"}],
                              ["right_click",{"button":"left"}],["double_click",{"element_token":"s0000002a:11"}],
                              ["double_click",{"element_token":"s2a:11"}]])")}};
  int status = 0;
  const std::string out = velmoran::test_support::run_with_input(
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/schema_check.mjs", serialize(question), status);
  // Without a clean exit of the script the output is no answer to compare, so the test stops here
  // and prints it.
  ASSERT_EQ(status, 0) << out;
  // In order: a full click with count 3 passes; counts 0 and 4, an empty capture_id and the scope
  // "screen" fail; the right click does not take a button "left"; the token s0000002a:11 passes,
  // and s2a:11 fails because its number is not padded to eight digits.
  EXPECT_EQ(out, R"({"compiled":{"click":true,"right_click":true,"double_click":true},)"
                 R"("verdicts":[true,false,false,false,false,false,true,false]})");
}

// The same two checks for the other input tools. The annotations differ from tool to tool here, so
// they stand beside each descriptor instead of being one shared value.
TEST(KeyDescriptors, ArePublishedAsPinned) {
  const struct {
    const engine::ToolDescriptor* d;
    contract::ToolAnnotations annotations;
  } tools[] = {{&scroll_descriptor(), {false, false, false, true}},   {&hotkey_descriptor(), {false, true, false, true}},
               {&press_key_descriptor(), {false, true, false, true}}, {&type_text_descriptor(), {false, true, false, true}},
               {&drag_descriptor(), {false, true, false, true}},      {&move_cursor_descriptor(), {false, false, true, false}}};
  boost::json::object schemas;
  for (const auto& t : tools) {
    boost::json::object published{{"name", t.d->name}, {"description", t.d->description}, {"inputSchema", t.d->input_schema}};
    EXPECT_EQ(velmoran::json::write_sorted(value(published)) + "\n", golden(t.d->name)) << t.d->name;
    EXPECT_EQ(t.d->annotations, t.annotations) << t.d->name;
    // The schemas are gathered in the order of the table, which is the order in which the
    // validator's answer lists them as compiled.
    schemas[t.d->name] = t.d->input_schema;
  }
  // The length is counted in bytes of the string, so a character outside ASCII counts for more
  // than one.
  EXPECT_EQ(type_text_descriptor().description.size(), 1838u);
  EXPECT_EQ(drag_descriptor().description.size(), 1013u);

  // The pairs sit on the bounds: delay_ms passes at 0 and 200 and fails at 201 and -1; steps fail
  // at 0 and pass at 200; an amount of 50 passes and 51 fails. A hotkey needs more than the one
  // key "enter", and an unknown member such as "extra" is refused. Tokens want eight lowercase hex
  // digits and a number after the colon.
  boost::json::object question{
      {"schemas", std::move(schemas)},
      {"instances", parse(R"([["type_text",{"text":"a","delay_ms":0}],["type_text",{"text":"a","delay_ms":200}],
                              ["type_text",{"text":"a","delay_ms":201}],["type_text",{"text":"a","delay_ms":-1}],
                              ["type_text",{"text":"a","element_token":"s0000002a:11"}],
                              ["type_text",{"text":"a","element_token":"s0000002A:11"}],
                              ["type_text",{"text":"a","element_token":"s000002a:11"}],
                              ["type_text",{"text":"a","element_token":"s0000002a:"}],
                              ["type_text",{"text":"a","extra":1}],
                              ["drag",{"from_x":1,"from_y":2,"to_x":3,"to_y":4,"steps":0}],
                              ["drag",{"from_x":1,"from_y":2,"to_x":3,"to_y":4,"duration_ms":20000}],
                              ["drag",{"from_x":1,"from_y":2,"to_x":3,"to_y":4,"steps":200,"button":"middle"}],
                              ["hotkey",{"keys":["enter"]}],["hotkey",{"keys":["ctrl","s"],"pid":3}],
                              ["scroll",{"direction":"down","amount":51}],["scroll",{"direction":"left","amount":50}],
                              ["press_key",{"key":"return","modifiers":["ctrl"]}],
                              ["move_cursor",{"x":1,"y":2,"scope":"desktop","cursor_id":"c"}],
                              ["move_cursor",{"x":1,"y":2,"scope":"screen"}]])")}};
  int status = 0;
  const std::string out = velmoran::test_support::run_with_input(
      "node " + ::velmoran::test_support::source_dir() + "/tests/peers/schema_check.mjs", serialize(question), status);
  ASSERT_EQ(status, 0) << out;
  // The verdicts follow the order of the list above, nineteen for nineteen pairs, so a pair added
  // in the middle shifts the ones behind it.
  EXPECT_EQ(out, R"({"compiled":{"scroll":true,"hotkey":true,"press_key":true,"type_text":true,"drag":true,)"
                 R"("move_cursor":true},"verdicts":[true,true,false,false,true,false,false,false,false,false,false,)"
                 R"(true,false,true,false,true,true,true,false]})");
}

}  // namespace
}  // namespace quv::input
