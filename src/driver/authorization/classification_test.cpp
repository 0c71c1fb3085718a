// A call's classes and risk profile from its tool name and arguments.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "driver/authorization/classification.hpp"

namespace quv::authorization {
namespace {

// Flattens the three profile fields into one string, such as "r2 active sensitive", so a row
// compares them at once and a failure prints them readably.
std::string shown(const CallRiskProfile& p) {
  return std::string(risk_class_name(p.risk_class)) + " " + std::string(risk_enforcement_name(p.enforcement)) +
         (p.operation_sensitive ? " sensitive" : "");
}

// Runs each row through the two free functions, which settle from the arguments on every call; the
// result stored by the classifier's constructor is not what is compared here.
TEST(Classification, ClassesAndProfilesFollowTheArguments) {
  // Expected classes are joined by single spaces in the order they are settled, so a changed order
  // fails too; "" means no class. Rows with near-miss values, such as "confirm":"true" or an empty
  // path, pin down the edges of the argument predicates.
  struct Case {
    const char* tool;
    const char* arguments;
    const char* classes;
    const char* profile;
  } cases[] = {
      {"click", "{}", "desktop_input os_security_prompt", "r1 active"},
      {"move_cursor", "{}", "desktop_input", "r1 active"},
      {"invoke_menu", "{}", "os_security_prompt", "r1 active"},
      {"page", R"({"action":"get_text"})", "private_observation", "r2 active sensitive"},
      {"page", R"({"action":"execute_javascript"})", "browser_unbounded_script", "r3 metadata_only sensitive"},
      {"page", "{}", "", "r3 metadata_only sensitive"},
      {"browser_dialog", R"({"action":"inspect"})", "private_observation", "r2 metadata_only sensitive"},
      {"browser_dialog", R"({"action":"dismiss"})", "browser_consequential_action", "r3 metadata_only sensitive"},
      {"get_window_state", "{}", "private_observation", "r2 active sensitive"},
      {"get_window_state", R"({"screenshot_out_file":""})", "private_observation", "r2 active sensitive"},
      {"get_window_state", R"({"screenshot_out_file":"/tmp/a.png"})", "private_observation file_transfer_and_output",
       "r3 active sensitive"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"profile":{"mode":"isolated_new"}})",
       "browser_prepare.existing_profile", "r2 active sensitive"},
      {"browser_prepare", R"({"profile":{"mode":"isolated_named"}})", "browser_prepare.isolated",
       "r1 active sensitive"},
      {"browser_prepare", R"({"profile":{"mode":"isolated"}})", "", "r1 active sensitive"},
      {"install_extension", R"({"confirm":"true"})", "", "r0 metadata_only"},
      {"install_extension", R"({"confirm":true})", "file_transfer_and_output", "r3 active sensitive"},
      {"clipboard_write", R"({"file_path":""})", "clipboard file_transfer_and_output", "r3 active sensitive"},
      {"clipboard_write", R"({"text":"x"})", "clipboard", "r1 active sensitive"},
      {"check_permissions", R"({"prompt":false})", "", "r0 metadata_only"},
      {"check_permissions", R"({"prompt":true})", "os_permission_prompt", "r2 metadata_only sensitive"},
      {"history_status", "null", "computer_history", "r2 active sensitive"},
      {"start_recording", "[]", "private_observation file_transfer_and_output", "r3 active sensitive"},
      {"kill_app", "null", "process_control", "r3 active sensitive"},
      {"replay_trajectory", "{}", "desktop_input file_transfer_and_output", "r3 active sensitive"},
      {"stop_recording", "{}", "file_transfer_and_output", "r3 active sensitive"},
      {"clipboard_read", "{}", "clipboard", "r2 active sensitive"},
      {"get_desktop_state", "[]", "private_observation", "r2 active sensitive"},
      {"parse_visual_regions", "{}", "", "r2 active sensitive"},
      {"run_script", "{}", "", "r1 metadata_only"},
      {"Click", "{}", "", "unclassified metadata_only"},
      {"microphone", "{}", "", "unclassified metadata_only"},
  };
  for (const auto& c : cases) {
    // Arguments are parsed from text so that a row can also pass null or an array, as "kill_app"
    // and "start_recording" do. A row with invalid JSON would throw here and end the test.
    const auto arguments = boost::json::parse(c.arguments);
    std::string classes;
    // The returned list is a temporary that the range-for keeps alive for the whole loop.
    for (const auto* row : classify_protected_operation(c.tool, arguments)) {
      // The separator goes before each id except the first, giving "desktop_input
      // os_security_prompt" with no trailing space to trip the comparison.
      classes += (classes.empty() ? "" : " ") + std::string(row->id);
    }
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the tool and
    // arguments in the message tell which row failed.
    EXPECT_EQ(classes, c.classes) << c.tool << " " << c.arguments;
    EXPECT_EQ(shown(call_risk_profile(c.tool, arguments)), c.profile) << c.tool << " " << c.arguments;
  }
}

// A class that did not fit would go past its gate unasked: the call fails instead.
TEST(Classification, AClassBeyondTheListsRoomFailsTheCall) {
  // Fills both places, then tries a third. push_back checks the size before it writes, so the
  // first two entries must still be intact after the throw.
  CallClasses<std::string_view> classes;
  classes.push_back("desktop_input");
  classes.push_back("os_security_prompt");
  EXPECT_THROW(classes.push_back("clipboard"), std::length_error);
  EXPECT_EQ(std::vector<std::string_view>(classes.begin(), classes.end()),
            (std::vector<std::string_view>{"desktop_input", "os_security_prompt"}));
}

}  // namespace
}  // namespace quv::authorization
