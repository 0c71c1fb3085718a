// The input documents of the action, window, screen, session, clipboard,
// cursor and verification tools against their committed forms, byte for
// byte; each compiles in ajv and python3-jsonschema, and a table of
// instances gets the same verdict from both and from our validator, and
// from the tool's reader where the reader is as strict as the document, or
// the other verdict where the reader leaves a bound to the tool.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/clipboard_inputs.hpp"
#include "driver/contract/cursor_inputs.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/contract/schema_peers_test_support.hpp"
#include "driver/contract/session_inputs.hpp"
#include "driver/contract/verification.hpp"

namespace quv::contract {
namespace {

using test::Published;

const std::vector<Published>& documents() {
  static const std::vector<Published> all = {
      {"move_cursor_input", &move_cursor_input_schema},
      {"click_input", &click_input_schema},
      {"drag_input", &drag_input_schema},
      {"scroll_input", &scroll_input_schema},
      {"type_text_input", &type_text_input_schema},
      {"press_key_input", &press_key_input_schema},
      {"hotkey_input", &hotkey_input_schema},
      {"set_window_frame_input", &set_window_frame_input_schema},
      {"invoke_menu_input", &invoke_menu_input_schema},
      {"get_desktop_state_input", &get_desktop_state_input_schema},
      {"get_cursor_position_input", &get_cursor_position_input_schema},
      {"get_screen_size_input", &get_screen_size_input_schema},
      {"start_session_input", &start_session_input_schema},
      {"end_session_input", &end_session_input_schema},
      {"list_sessions_input", &list_sessions_input_schema},
      {"get_session_input", &get_session_input_schema},
      {"clipboard_read_input", &clipboard_read_input_schema},
      {"clipboard_write_input", &clipboard_write_input_schema},
      {"set_agent_cursor_motion_input", &set_agent_cursor_motion_input_schema},
      {"set_agent_cursor_theme_input", &set_agent_cursor_theme_input_schema},
      {"set_agent_cursor_enabled_input", &set_agent_cursor_enabled_input_schema},
      {"get_agent_cursor_state_input", &get_agent_cursor_state_input_schema},
      {"verify_state_input", &verify_state_input_schema},
  };
  return all;
}

TEST(InputSchemas, EqualTheCommittedForms) { test::expect_golden(documents()); }

// Every document names draft 2020-12 and holds no title, definition, type
// list or numeric format at any depth; a fresh value on every call.
TEST(InputSchemas, NameTheirDraftAndCarryNoGeneratorLeftovers) {
  for (const auto& d : documents()) {
    auto schema = d.build();
    EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema") << d.name;
    std::string text = json::write_sorted(schema);
    for (auto word : {"\"title\"", "$defs", "$ref", "\"format\"", "\"null\"", "\"default\":null"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << d.name << " " << word;
    }
    EXPECT_EQ(schema, d.build()) << d.name;
  }
}

using test::Instance;
using test::reads;

std::vector<Instance> instances() {
  const auto click = "click_input";
  const auto frame = "set_window_frame_input";
  const auto menu = "invoke_menu_input";
  const auto verify = "verify_state_input";
  const auto theme = "set_agent_cursor_theme_input";
  auto labels = [](int n, std::size_t width) {
    boost::json::array a;
    for (int k = 0; k < n; ++k) a.emplace_back(std::string(width, 'm'));
    return json::write_sorted(boost::json::object{{"pid", 1}, {"window_id", 2}, {"path", a}});
  };
  auto predicates = [](int n) {
    boost::json::array a;
    for (int k = 0; k < n; ++k) a.push_back(boost::json::parse(R"({"window":{"exists":true}})"));
    return json::write_sorted(boost::json::object{{"pid", 1}, {"window_id", 2}, {"expect", a}});
  };
  const char* target = R"("target":{"kind":"window","pid":1,"window_id":2},"delivery_mode":"background")";
  auto clicked = [&](std::string more) {
    return "{" + std::string(target) + (more.empty() ? "" : "," + more) + "}";
  };
  const auto bounds_left = "the reader leaves the published bound to the tool";
  return {
      {click, clicked(""), true},
      {click, R"({"target":{"kind":"window"},"delivery_mode":"foreground"})", true},
      {click, R"({"target":{"kind":"desktop","display_id":"primary"}})", false},
      {click, clicked(R"("count":3)"), true},
      {click, clicked(R"("count":4)"), false},
      {click, clicked(R"("count":0)"), false},
      {click, clicked(R"("button":"middle")"), true},
      {click, clicked(R"("button":"back")"), false},
      {click, clicked(R"("element_token":"s0123abcd:17")"), true},
      {click, clicked(R"("element_token":"S0123abcd:17")"), false},
      {click, clicked(R"("element_token":"s0123ABCD:17")"), false},
      {click, clicked(R"("element_token":"s0123abc:17")"), false},
      {click, clicked(R"("element_token":"s0123abcd:")"), false},
      {click, clicked(R"("element_token":"xs0123abcd:1")"), false},
      {click, clicked(R"("capture_id":"")"), false},
      {click, clicked(R"("x":1.5,"y":-2)"), true},
      {click, clicked(R"("extra":1)"), false},
      {"move_cursor_input", R"({"x":1,"y":2,"scope":"desktop"})", true, &reads<MoveCursorInput>},
      {"move_cursor_input", R"({"x":1,"y":2,"scope":"window"})", false, &reads<MoveCursorInput>},
      {"move_cursor_input", R"({"x":1})", false, &reads<MoveCursorInput>},
      {"move_cursor_input", R"({"x":1,"y":2,"target":{"kind":"window","pid":0,"window_id":0}})", true,
       &reads<MoveCursorInput>},
      {"hotkey_input", R"({"keys":["ctrl"]})", false, &reads<HotkeyInput>},
      {"hotkey_input", R"({"keys":["ctrl","c"]})", true, &reads<HotkeyInput>},
      {"scroll_input", R"({"x":1,"y":2,"direction":"up","amount":51})", false, &reads<ScrollInput>,
       bounds_left},
      {"scroll_input", R"({"x":1,"y":2,"direction":"sideways"})", false, &reads<ScrollInput>},
      {"drag_input", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"duration_ms":0})", true,
       &reads<DragInput>},
      {"drag_input", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"duration_ms":10001})", false,
       &reads<DragInput>, bounds_left},
      {"drag_input", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":201})", false,
       &reads<DragInput>, bounds_left},
      {frame, R"({"pid":1,"window_id":2,"x":-5,"y":-5,"width":1,"height":1})", true,
       &reads<SetWindowFrameInput>},
      {frame, R"({"pid":1,"window_id":2,"x":0,"y":0,"width":0.5,"height":1})", false,
       &reads<SetWindowFrameInput>, bounds_left},
      {frame, R"({"pid":0,"window_id":2,"x":0,"y":0,"width":1,"height":1})", false,
       &reads<SetWindowFrameInput>, bounds_left},
      {menu, labels(16, 200), true, &reads<InvokeMenuInput>},
      {menu, labels(17, 1), false, &reads<InvokeMenuInput>, bounds_left},
      {menu, labels(1, 201), false, &reads<InvokeMenuInput>, bounds_left},
      {menu, labels(1, 0), false, &reads<InvokeMenuInput>, bounds_left},
      {menu, labels(0, 1), false, &reads<InvokeMenuInput>, bounds_left},
      {menu, R"({"pid":1,"window_id":2,"path":["File"],"delivery_mode":"foreground"})", true,
       &reads<InvokeMenuInput>},
      {"get_desktop_state_input", R"({"max_image_dimension":0})", true, &reads<GetDesktopStateInput>},
      {"get_desktop_state_input", R"({"max_image_dimension":-1})", false,
       &reads<GetDesktopStateInput>},
      {"get_screen_size_input", "{}", true, &reads<GetScreenSizeInput>},
      {"get_cursor_position_input", R"({"session":"a","x":1})", false,
       &reads<GetCursorPositionInput>},
      {"start_session_input", R"({"extra":1,"capture_scope":"window"})", true,
       &reads<StartSessionInput>},
      {"start_session_input", R"({"cursor_theme":{"theme_id":"t","extra":1}})", true,
       &reads<StartSessionInput>},
      {"start_session_input", R"({"cursor_motion":{"style":"dubins"}})", false,
       &reads<StartSessionInput>, "the reader also takes the other names of a style"},
      {"list_sessions_input", R"({"limit":101})", true, &reads<ListSessionsInput>},
      {"list_sessions_input", R"({"limit":-1})", false, &reads<ListSessionsInput>},
      {"clipboard_read_input", R"({"include_text":true})", true, &reads<ClipboardReadInput>},
      {"clipboard_read_input", R"({"include_text":true,"extra":1})", false,
       &reads<ClipboardReadInput>},
      {"clipboard_write_input", R"({"text":"a","image_path":"b"})", true,
       &reads<ClipboardWriteInput>},
      {"set_agent_cursor_motion_input", R"({"session":"s","turn_radius":5000})", true,
       &reads<SetAgentCursorMotionInput>},
      {"set_agent_cursor_motion_input", R"({"session":"s","effects":{"trail":"on","blur":"on"}})",
       false, &reads<SetAgentCursorMotionInput>},
      {theme, R"({"session":"s","theme_id":"quv.default"})", true, &reads<SetAgentCursorThemeInput>},
      {theme, R"({"session":"s","theme_id":""})", false, &reads<SetAgentCursorThemeInput>,
       "a theme id is looked up by the tool that applies it, not measured by the reader"},
      {theme, R"({"session":"s","theme_id":"t","reduced_motion":"OFF"})", false,
       &reads<SetAgentCursorThemeInput>},
      {"set_agent_cursor_enabled_input", R"({"session":"s"})", false,
       &reads<SetAgentCursorEnabledInput>},
      {"get_agent_cursor_state_input", R"({"session":"s"})", true, &reads<GetAgentCursorStateInput>},
      {verify, predicates(8), true, &reads<VerifyStateInput>},
      {verify, predicates(9), false, &reads<VerifyStateInput>,
       "the tool counts the predicates, the reader does not"},
      {verify, predicates(0), false, &reads<VerifyStateInput>, bounds_left},
      {verify, R"({"pid":1,"window_id":2,"expect":[{"window":{"bounds":{"x":0,"y":0,"width":1,"height":1,"tolerance_px":250}}}]})",
       false, &reads<VerifyStateInput>, bounds_left},
      {verify, R"({"pid":1,"window_id":2,"expect":[{"element":{"selector":{},"exists":null}}]})", false,
       &reads<VerifyStateInput>, "the reader takes null for an absent exists, the document lists no null"},
      {verify, R"({"pid":1,"window_id":2,"expect":[{"element":{"selector":{},"exists":true}}]})", true,
       &reads<VerifyStateInput>},
      {verify, R"({"pid":1,"window_id":2,"expect":[{"window":null}]})", false, &reads<VerifyStateInput>,
       "the reader takes null for an absent part, the document lists no null"},
      {verify, R"({"pid":1,"window_id":2,"expect":[{"window":{"exists":true},"extra":1}]})", false,
       &reads<VerifyStateInput>},
      {verify, R"({"pid":1,"window_id":2,"expect":[{"element":{"selector":{"role":""}}}]})", false,
       &reads<VerifyStateInput>, bounds_left},
      {verify, R"({"pid":1,"window_id":2,"expect":[{}],"timeout_ms":10001})", false,
       &reads<VerifyStateInput>, bounds_left},
      {verify, R"({"pid":1,"window_id":2,"expect":[{}],"stable_samples":0})", false,
       &reads<VerifyStateInput>, bounds_left},
  };
}

TEST(InputSchemas, OurValidatorAjvAndPythonJsonschemaAgree) {
  std::vector<std::pair<std::string, boost::json::value>> schemas;
  for (const auto& d : documents()) schemas.emplace_back(d.name, d.build());
  test::expect_agreement(schemas, {}, instances());
}

}  // namespace
}  // namespace quv::contract
