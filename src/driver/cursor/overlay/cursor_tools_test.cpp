#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <limits>
#include <vector>

#include "base/json.hpp"
#include "base/test_support.hpp"
#include "driver/cursor/overlay/cursor_motion.hpp"
#include "driver/cursor/overlay/cursor_tools.hpp"
#include "driver/cursor/overlay/overlay.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::cursor::overlay {
namespace {

using boost::json::parse;

// Every command the tools post, by key.
struct Posted {
  std::vector<std::pair<std::string, OverlayCommand>> commands;
  CommandPoster poster() {
    return [this](std::string key, OverlayCommand c) {
      commands.emplace_back(std::move(key), std::move(c));
      return true;
    };
  }
};

std::string error_of(const engine::ToolResult& r) { return r.error() ? *r.first_text() : "ok"; }

TEST(CursorMotion, SelectionsApplyWholeOrNotAtAll) {
  MotionConfig base;
  base.effects.glow = motion::EffectSwitch::on;
  struct Case {
    const char* selection;
    const char* outcome;
  };
  for (const Case& c : {
           Case{R"({"effects":{"glow":null}})", "ok"},
           Case{R"({"style":5})", "style must be a string, got 5"},
           Case{R"({"timing":"fast"})",
                "unknown cursor motion timing `fast`; expected one of native, fitts, fixed, relaxed, steady, calm, "
                "deliberate"},
           Case{R"({"effects":[1]})", "effects must be an object, got [1]"},
           Case{R"({"effects":{"sparkle":"on"}})",
                "unknown cursor effect `sparkle`; expected trail, glow, magnet, ripple or squish"},
           Case{R"({"effects":{"sparkle":3}})", "effects.sparkle must be on, off or default, got 3"},
           Case{R"({"style":"comet_swoop","effects":{"trail":"off","zz":1}})",
                "effects.zz must be on, off or default, got 1"},
       }) {
    const auto applied = apply_cursor_motion_selection(base, parse(c.selection));
    EXPECT_EQ(applied ? std::string("ok") : applied.error().full(), c.outcome) << c.selection;
  }
  EXPECT_EQ(apply_cursor_motion_selection(base, parse(R"({"effects":{"glow":null}})"))->effects.glow,
            motion::EffectSwitch::unset);
  const auto swoop = cursor_motion_output(*apply_cursor_motion_selection(MotionConfig{}, parse(R"({"style":"comet_swoop"})")));
  EXPECT_EQ(velmoran::json::serialize(velmoran::json::to_value_of(*swoop.effects)),
            R"({"glow":false,"magnet":false,"ripple":true,"squish":false,"trail":true})");
}

// The JSON form: the nine numbers (a number that is not finite is null),
// the wire names, and the effects the style resolves to; the overlay's own
// tuning numbers stay out.
TEST(CursorMotion, TheJsonFormWritesNoNonFiniteNumber) {
  MotionConfig m;
  m.turn_radius = std::numeric_limits<double>::quiet_NaN();
  m.arc_flow = std::numeric_limits<double>::infinity();
  m.style = motion::MotionStyle::spring_settle;
  m.effects.glow = motion::EffectSwitch::off;
  EXPECT_EQ(velmoran::json::serialize(velmoran::json::to_value_of(cursor_motion_output(m))),
            R"({"arc_flow":null,"arc_size":0.25,"dwell_after_click_ms":80.0,)"
            R"("effects":{"glow":false,"magnet":false,"ripple":false,"squish":true,"trail":false},)"
            R"("end_handle":0.3,"glide_duration_ms":0.0,"idle_hide_ms":15000.0,"spring":0.72,"start_handle":0.3,)"
            R"("style":"spring_settle","timing":"steady","turn_radius":null})");
}

TEST(CursorTools, MotionIsClampedAndSentWhole) {
  snapshots::testing::ToolCaller caller;
  Posted posted;
  const auto tool = make_set_agent_cursor_motion_tool(posted.poster());
  EXPECT_EQ(error_of(caller.call(*tool, R"({"style":"classic"})")), "`session` is required for agent cursor controls.");
  EXPECT_EQ(error_of(caller.call(*tool, R"({"session":"a","timing":"fast"})")),
            "unknown cursor motion timing `fast`; expected one of native, fitts, fixed, relaxed, steady, calm, "
            "deliberate");
  EXPECT_TRUE(posted.commands.empty());
  const auto r = caller.call(
      *tool, R"({"session":"a","spring":0,"turn_radius":5000,"arc_flow":-3,"dwell_after_click_ms":"200"})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(*r.first_text(), "Agent cursor motion updated for session 'a'.");
  ASSERT_EQ(posted.commands.size(), 1u);
  const auto& sent = std::get<SetMotion>(posted.commands[0].second).config;
  EXPECT_EQ(sent.spring, 0.3);
  EXPECT_EQ(sent.turn_radius, 1000);
  EXPECT_EQ(sent.arc_flow, -1);
  EXPECT_EQ(sent.dwell_after_click_ms, 80);
  EXPECT_EQ(r.structured->at("motion").at("spring"), 0.3);
}

TEST(CursorTools, EnablingRecordsTheChoiceAndTellsTheOverlay) {
  snapshots::testing::ToolCaller caller;
  Posted posted;
  auto registry = std::make_shared<CursorRegistry>();
  const auto tool = make_set_agent_cursor_enabled_tool(registry, posted.poster());
  struct Refusal {
    const char* arguments;
    const char* error;
  };
  for (const Refusal& c : {
           Refusal{"{}", "Missing required boolean field `enabled`."},  // the flag is checked first
           Refusal{R"({"session":"a","enabled":"true"})", "Missing required boolean field `enabled`."},
           Refusal{R"({"enabled":true})", "`session` is required for agent cursor controls."},
       }) {
    EXPECT_EQ(error_of(caller.call(*tool, c.arguments)), c.error) << c.arguments;
  }
  EXPECT_TRUE(posted.commands.empty());
  EXPECT_TRUE(registry->snapshot().empty());

  // A cursor never used gets its record, with the defaults, turned off.
  const auto off = caller.call(*tool, R"({"session":"a","enabled":false})");
  ASSERT_FALSE(off.error()) << *off.first_text();
  EXPECT_EQ(*off.first_text(), "Agent cursor for session 'a' disabled.");
  EXPECT_EQ(velmoran::json::serialize(*off.structured), R"({"session":"a","enabled":false})");
  CursorRecord expected;
  expected.settings.cursor_id = "a";
  expected.settings.theme_id = "quv.default";
  expected.settings.reduced_motion = ReducedMotion::auto_;
  expected.settings.enabled = false;
  EXPECT_EQ(registry->get("a"), expected);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*caller.call(*tool, R"({"session":"a","enabled":true})").first_text(),
              "Agent cursor for session 'a' enabled.");
  }
  EXPECT_TRUE(registry->get("a")->settings.enabled);
  ASSERT_EQ(posted.commands.size(), 3u);
  for (const auto& [key, command] : posted.commands) EXPECT_EQ(key, "a");
  EXPECT_FALSE(std::get<SetEnabled>(posted.commands[0].second).enabled);
  EXPECT_TRUE(std::get<SetEnabled>(posted.commands[1].second).enabled);
  EXPECT_TRUE(std::get<SetEnabled>(posted.commands[2].second).enabled);

  // A post the overlay cannot take still answers, and the choice is kept.
  const auto unheard =
      make_set_agent_cursor_enabled_tool(registry, [](std::string, OverlayCommand) { return false; });
  EXPECT_EQ(*caller.call(*unheard, R"({"session":"b","enabled":false})").first_text(),
            "Agent cursor for session 'b' disabled.");
  EXPECT_FALSE(registry->get("b")->settings.enabled);
}

TEST(CursorTools, ThemeSelectionChecksItsThemeAndMakesTheEntry) {
  velmoran::test_support::TempDir themes;
  ::setenv("QUV_DRIVER_CURSOR_THEME_DIR", themes.path().c_str(), 1);
  snapshots::testing::ToolCaller caller;
  Posted posted;
  auto registry = std::make_shared<CursorRegistry>();
  const auto tool = make_set_agent_cursor_theme_tool(registry, posted.poster());
  EXPECT_EQ(error_of(caller.call(*tool, "{}")), "Missing required string field `theme_id`.");
  EXPECT_EQ(error_of(caller.call(*tool, R"({"theme_id":"quv.default"})")),
            "`session` is required for agent cursor controls.");
  EXPECT_EQ(error_of(caller.call(*tool, R"({"theme_id":"com.example.gone","session":"a"})")),
            "Cursor theme 'com.example.gone' cannot be selected: locate installed cursor theme: No such file or "
            "directory");
  EXPECT_TRUE(posted.commands.empty());
  EXPECT_FALSE(registry->get("b"));
  caller.session.id = "b";  // the session the call runs under, not a member
  const auto r = caller.call(*tool, R"({"theme_id":"quv.default","reduced_motion":"ON"})");
  caller.session.id.reset();
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(*r.first_text(), "Agent cursor theme for session 'b' set to 'quv.default'.");
  EXPECT_EQ(velmoran::json::serialize(*r.structured),
            R"({"session":"b","theme":{"fallback":null,"id":"quv.default","profile":"quv-driver-actions-v2","reduced_motion":"auto","version":"2.0.0"}})");
  const auto entry = registry->get("b");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->settings.enabled);
  EXPECT_FALSE(entry->x);
  ASSERT_EQ(posted.commands.size(), 1u);
  EXPECT_EQ(std::get<SetTheme>(posted.commands[0].second).theme_id, "quv.default");
}

TEST(CursorTools, StateReportsTheOverlaysCursorOrTheDefaults) {
  snapshots::testing::ToolCaller caller;
  auto registry = std::make_shared<CursorRegistry>();
  const auto tool = make_get_agent_cursor_state_tool(registry);
  auto r = caller.call(*tool, R"({"session":"a"})");
  ASSERT_FALSE(r.error());
  const auto& s = r.structured->as_object();
  EXPECT_EQ(s.at("enabled"), false);
  EXPECT_TRUE(s.at("position").is_null());
  EXPECT_EQ(velmoran::json::serialize(s.at("theme")),
            R"({"fallback":null,"id":"quv.default","profile":"quv-driver-actions-v2","reduced_motion":"auto","version":"2.0.0"})");
  EXPECT_EQ(velmoran::json::serialize(s.at("visual_state")),
            R"({"frame":0,"modifiers":[],"phase":"loop","preempted_count":0,"requested_action":"idle","resolved_action":"idle"})");
  EXPECT_EQ(s.at("motion").at("style"), "signature_arc");

  // A cursor the overlay draws: its action, modifiers and frame, the
  // registry's position.
  auto& overlay = init_overlay(OverlayConfig{});
  overlay.with_state([](OverlayState& st) {
    auto c = attach_session_cursor(OverlayConfig{});
    c.action = c.badge_action = CursorAction::click;
    c.action_elapsed = 0.3;
    c.action_delivery = CursorDelivery::background;
    c.action_target = CursorTargetKind::ax;
    st.cursors.insert("a", c);
  });
  registry->set_position("a", 10, 20);
  r = caller.call(*tool, R"({"session":"a"})");
  const auto& t = r.structured->as_object();
  EXPECT_EQ(t.at("enabled"), true);
  EXPECT_EQ(velmoran::json::serialize(t.at("position")), R"({"x":10.0,"y":20.0})");
  EXPECT_EQ(velmoran::json::serialize(t.at("visual_state")),
            R"({"frame":9,"modifiers":["background","ax"],"phase":"one_shot","preempted_count":0,"requested_action":"click","resolved_action":"click"})");

  // A session the overlay has never drawn reads the default cursor's
  // state, but never its position.
  overlay.with_state([](OverlayState& st) {
    auto c = attach_session_cursor(OverlayConfig{});
    c.action = c.badge_action = CursorAction::scroll;
    c.action_elapsed = 0.5;
    c.motion.style = motion::MotionStyle::comet_swoop;
    st.cursors.insert(std::string(kDefaultCursor), c);
  });
  registry->set_position(std::string(kDefaultCursor), 1, 2);
  r = caller.call(*tool, R"({"session":"never"})");
  const auto& d = r.structured->as_object();
  EXPECT_EQ(*r.first_text(), "Agent cursor state for session 'never'.");
  EXPECT_EQ(d.at("enabled"), true);
  EXPECT_TRUE(d.at("position").is_null());
  EXPECT_EQ(velmoran::json::serialize(d.at("visual_state")),
            R"({"frame":15,"modifiers":[],"phase":"loop","preempted_count":0,"requested_action":"scroll","resolved_action":"scroll"})");
  EXPECT_EQ(d.at("motion").at("style"), "comet_swoop");
  EXPECT_EQ(d.at("motion").at("effects").at("trail"), true);
  // A session with a cursor of its own keeps its own motion.
  r = caller.call(*tool, R"({"session":"a"})");
  EXPECT_EQ(r.structured->at("motion").at("style"), "signature_arc");
}

TEST(CursorTools, ActionFramesAndThePin) {
  struct Case {
    CursorAction action;
    double t;
    std::string_view phase;
    std::uint64_t frame;
  };
  for (const Case& c : {Case{CursorAction::click, 0.3, "one_shot", 9}, Case{CursorAction::click, 2, "one_shot", 20},
                        Case{CursorAction::idle, 5, "loop", 30}, Case{CursorAction::drag, 1.75, "sustain", 4},
                        Case{CursorAction::key, 9, "one_shot", 48}, Case{CursorAction::idle, -1, "loop", 90}}) {
    const auto [phase, frame] = cursor_action_frame(c.action, c.t);
    EXPECT_EQ(phase, c.phase) << c.t;
    EXPECT_EQ(frame, c.frame) << c.t;
  }
  Posted posted;
  begin_overlay_action("", 0x400001, posted.poster());
  EXPECT_TRUE(posted.commands.empty());
  begin_overlay_action("work", 0x400001, posted.poster());
  ASSERT_EQ(posted.commands.size(), 1u);
  EXPECT_EQ(posted.commands[0].first, "work");
  EXPECT_EQ(std::get<PinAbove>(posted.commands[0].second).window, 0x400001u);
}

}  // namespace
}  // namespace quv::cursor::overlay
