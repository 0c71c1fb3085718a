/*
 * Builds the schema documents and runs the output checks for the window and app tools. A check
 * reads a JSON tree into its record and returns the reader's text, or nothing when the tree fits.
 * A window state then goes through a second stage, for rules that span several fields. The schemas
 * come from the records' field tables, with small hand-written fragments where the C++ type says
 * too little.
 */
#include "driver/contract/windows.hpp"

namespace quv::contract {

boost::json::object pid_schema() { return bounded_integer_schema(1, 4294967295); }
boost::json::object timeout_ms_schema() { return bounded_integer_schema(100, 120000); }

boost::json::object tree_format_schema() {
  return {{"type", "string"}, {"enum", {"markdown", "elements", "both"}}};
}


// The type is replaced after the bounds are built, so null is accepted while numbers keep their
// range. Zero is allowed here, unlike in pid_schema.
boost::json::object window_pid_schema() {
  boost::json::object s = bounded_integer_schema(0, 4294967295);
  s["type"] = {"integer", "null"};
  return s;
}

boost::json::object z_index_schema() {
  return {{"type", {"integer", "null"}},
          {"description",
           "Higher values are closer to the front. Null means stacking order is unavailable; "
           "callers must not infer an order from array position."}};
}

std::optional<std::string> check_window_state_invariants(const WindowStateOutput& s) {
  // A width of 800 alone fails, and so does 0 by 600; leaving both out passes.
  bool pair = (!s.screenshot_width && !s.screenshot_height) ||
              (s.screenshot_width && s.screenshot_height && *s.screenshot_width > 0 &&
               *s.screenshot_height > 0);
  if (!pair) return "screenshot dimensions must be a positive width/height pair";
  // Infinity would pass the `> 0` test alone, so the isfinite test has to stay.
  if (s.screenshot_scale && !(std::isfinite(*s.screenshot_scale) && *s.screenshot_scale > 0)) {
    return "screenshot_scale must be finite and positive";
  }
  if (s.elements && s.returned_element_count && *s.returned_element_count != s.elements->size()) {
    return "returned_element_count does not match elements";
  }
  if (s.total_element_count && s.returned_element_count &&
      *s.returned_element_count > *s.total_element_count) {
    return "returned_element_count exceeds total_element_count";
  }
  return std::nullopt;
}

std::optional<std::string> validate_window_state_output(const boost::json::value& output) {
  auto state = read_tree<WindowStateOutput>(output);
  if (!state) return state.error().message;
  return check_window_state_invariants(*state);
}

std::optional<std::string> validate_list_windows_output(const boost::json::value& output) {
  return reader_check<ListWindowsOutput>(output);
}

std::optional<std::string> validate_list_apps_output(const boost::json::value& output) {
  return reader_check<ListAppsOutput>(output);
}

boost::json::value get_window_state_input_schema(MetaSchema meta) {
  return input_schema_for<GetWindowStateInput>(meta == MetaSchema::named);
}

boost::json::value window_state_output_schema(MetaSchema meta) {
  return output_schema_for<WindowStateOutput>(true, meta == MetaSchema::named);
}

boost::json::value list_windows_input_schema() { return input_schema_for<ListWindowsInput>(false); }

boost::json::value list_windows_output_schema() {
  boost::json::value s = output_schema_for<ListWindowsOutput>(true, false);
  // at_pointer throws when the path does not resolve, so this relies on the row schema standing
  // inline under `items`. It replaces the text from z_index_schema in this copy only.
  s.at_pointer("/properties/windows/items/properties/z_index").as_object()["description"] =
      "Higher values are closer to the front. Null means the provider cannot observe stacking "
      "order; callers must not infer an order from array position or treat null as zero.";
  return s;
}

boost::json::value list_apps_input_schema() { return input_schema_for<ListAppsInput>(false); }

boost::json::value list_apps_output_schema() {
  return output_schema_for<ListAppsOutput>(true, false);
}

}  // namespace quv::contract
