/*
 * Supplies the schema fragments that the input records refer to, the published documents built
 * from those records, and the refusals for arguments that cannot be used. The field tables hold
 * the addresses of the fragment functions, so changing a fragment changes each document that uses
 * it. The two-key rule for hotkeys exists both as a published bound and as a reader check, and the
 * two must agree.
 */
#include "driver/contract/inputs.hpp"

#include "driver/policy/internal_members.hpp"

namespace quv::contract {

void drop_meta_arguments(boost::json::value& arguments) { policy::strip_internal_members(arguments); }

ArgumentRefusal invalid_arguments(std::string_view tool, std::string_view reader_text) {
  std::string message = std::string(tool) + ": invalid arguments: " + std::string(reader_text);
  return {std::move(message),
          boost::json::object{{"code", "invalid_arguments"}, {"detail", reader_text}, {"tool", tool}}};
}

ArgumentRefusal coded_refusal(std::string message, std::string_view code) {
  return {std::move(message), boost::json::object{{"code", code}}};
}

boost::json::object element_token_schema() {
  // Anchored at both ends, so "s0000002a:7" matches, while a shorter id, upper-case digits or a
  // missing row number do not.
  return {{"type", "string"}, {"pattern", "^s[0-9a-f]{8}:[0-9]+$"}};
}

boost::json::object click_button_schema() { return json::schema_of<MouseButton>(); }
boost::json::object click_count_schema() { return bounded_integer_schema(1, 3); }
boost::json::object scroll_by_schema() { return json::schema_of<ScrollGranularity>(); }
boost::json::object scroll_amount_schema() { return bounded_integer_schema(1, 50); }
// Zero is within the range for the duration, but not for the steps.
boost::json::object drag_duration_schema() { return bounded_integer_schema(0, 10000); }
boost::json::object drag_steps_schema() { return bounded_integer_schema(1, 200); }

boost::json::object menu_path_schema() {
  boost::json::object label = string_schema();
  // These limits hold for one label; the item limits below hold for the list, so an empty path and
  // an empty label both fall outside the schema.
  label["minLength"] = 1;
  label["maxLength"] = 200;
  return {{"type", "array"}, {"minItems", 1}, {"maxItems", 16}, {"items", std::move(label)}};
}

// A length rule of two: it names no string, so only the list takes it.
boost::json::object hotkey_keys_schema() {
  boost::json::object s = string_list_schema();
  insert_validation_bound(s, "string", "minLength", 2);
  insert_validation_bound(s, "array", "minItems", 2);
  return s;
}

bool read_hotkey_keys(json::View v, std::vector<std::string>& out, std::string& err) {
  // A value of the wrong type keeps the general reader's error text; only a list that reads well
  // reaches the count.
  if (!json::read_value(v, out, err)) return false;
  // Entries are counted, not compared, so a list naming one key twice passes. On refusal `out`
  // still holds the short list.
  if (out.size() >= 2) return true;
  err = "hotkey.keys must contain at least two keys";
  return false;
}

boost::json::value move_cursor_input_schema() { return input_schema_for<MoveCursorInput>(true); }
boost::json::value click_input_schema() { return input_schema_for<ClickInput>(true); }
boost::json::value drag_input_schema() { return input_schema_for<DragInput>(true); }
boost::json::value scroll_input_schema() { return input_schema_for<ScrollInput>(true); }
boost::json::value type_text_input_schema() { return input_schema_for<TypeTextInput>(true); }
boost::json::value press_key_input_schema() { return input_schema_for<PressKeyInput>(true); }
boost::json::value hotkey_input_schema() { return input_schema_for<HotkeyInput>(true); }

boost::json::value set_window_frame_input_schema() {
  return input_schema_for<SetWindowFrameInput>(true);
}

boost::json::value invoke_menu_input_schema() { return input_schema_for<InvokeMenuInput>(true); }

boost::json::value get_desktop_state_input_schema() {
  return input_schema_for<GetDesktopStateInput>(true);
}

boost::json::value get_cursor_position_input_schema() {
  return input_schema_for<GetCursorPositionInput>(true);
}

boost::json::value get_screen_size_input_schema() {
  return input_schema_for<GetScreenSizeInput>(true);
}

}  // namespace quv::contract
