// The capture-scope gate against a table of recorded session scopes.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <map>

#include "driver/contract/capture_scope_gate.hpp"

namespace quv::contract {
namespace {

const std::map<std::string, SessionCaptureScope, std::less<>> kTable = {
    {"desk", {true, CaptureScope::desktop}},
    {"win", {false, CaptureScope::window}},
    {"auto", {false, CaptureScope::auto_}},
};

std::optional<SessionCaptureScope> lookup(std::string_view label) {
  auto it = kTable.find(label);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

TEST(CaptureScopeGate, RefusesWhatTheSessionsScopeDisables) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* code;  // "" passes
  } cases[] = {
      // No usable session label: every tool passes.
      {"get_window_state", R"({"session":"default"})", ""},
      {"get_window_state", R"({"session":""})", ""},
      {"get_window_state", R"({"session":7})", ""},
      {"get_window_state", R"({"_session_id":"desk"})", ""},
      {"get_window_state", R"({"session":" desk"})", ""},
      {"get_window_state", "[]", ""},
      {"get_window_state", R"({"session":"unknown"})", ""},
      // Desktop scope: window tools refused, desktop tools pass.
      {"get_window_state", R"({"session":"desk"})", "window_scope_disabled"},
      {"get_desktop_state", R"({"session":"desk"})", ""},
      {"click", R"({"session":"desk","scope":"desktop"})", ""},
      {"click", R"({"session":"desk","scope":"desktop","pid":1})", "window_scope_disabled"},
      {"click", R"({"session":"desk","target":{"kind":"desktop","display_id":"primary"}})", "window_scope_disabled"},
      {"browser_click", R"({"session":"desk"})", "window_scope_disabled"},
      {"mouse_button_up", R"({"session":"desk"})", "window_scope_disabled"},
      // Window or auto scope: desktop tools refused.
      {"get_screen_size", R"({"session":"win"})", "desktop_scope_disabled"},
      {"get_cursor_position", R"({"session":"auto"})", "desktop_scope_disabled"},
      {"move_cursor", R"({"session":"win","scope":"desktop"})", "desktop_scope_disabled"},
      {"move_cursor", R"({"session":"win","scope":"desktop","element_token":null})", ""},
      {"get_window_state", R"({"session":"win"})", ""},
      // Unclassified and exempt tools always pass.
      {"browser_download", R"({"session":"desk"})", ""},
      {"browser_prepare", R"({"session":"desk"})", ""},
      {"launch_app", R"({"session":"desk"})", ""},
      {"list_windows", R"({"session":"win"})", ""},
      {"Get_Screen_Size", R"({"session":"win"})", ""},
      {"start_session", R"({"session":"desk"})", ""},
      {"end_session", R"({"session":"desk"})", ""},
      {"get_session", R"({"session":"win"})", ""},
      {"list_sessions", R"({"session":"desk"})", ""},
  };
  for (const auto& c : cases) {
    auto refused = capture_scope_gate(c.tool, boost::json::parse(c.arguments), &lookup);
    EXPECT_EQ(refused ? refused->code : "", c.code) << c.tool << " " << c.arguments;
  }
}

TEST(CaptureScopeGate, RefusalsNameTheToolTheSessionAndItsScope) {
  auto window = capture_scope_gate("get_window_state", boost::json::parse(R"({"session":"desk"})"), &lookup);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->message, "window-scope tool 'get_window_state' is disabled while session 'desk' is in desktop scope");
  EXPECT_TRUE(window->desktop_capture_authorized);
  EXPECT_EQ(window->capture_scope, CaptureScope::desktop);

  auto desktop = capture_scope_gate("get_screen_size", boost::json::parse(R"({"session":"auto"})"), &lookup);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->message,
            "desktop-scope tool 'get_screen_size' is disabled for window-scoped session 'auto'; pass an explicit "
            "per-call target, or start a session with capture_scope=desktop");
  EXPECT_FALSE(desktop->desktop_capture_authorized);
  EXPECT_EQ(desktop->capture_scope, CaptureScope::auto_);
}

}  // namespace
}  // namespace quv::contract
