/*
 * Turns the member lists declared on the output structs into runtime checks and published schemas
 * for the agent-cursor tools. Each check instantiates the shared reader for one struct and gives
 * back the reader's error text, or no value when the output reads cleanly. Each schema function
 * derives its document from the same struct, so a change to `json_fields` changes what is accepted
 * and what is published together.
 */
#include "driver/contract/cursor_outputs.hpp"

namespace quv::contract {

Result<CursorAction> read_cursor_action_name(std::string_view name, std::optional<json::View> with) {
  // Names match exactly, so "Idle" is refused. A value passed in `with` must be null.
  return read_enum_name<CursorAction>(name, with);
}

boost::json::object cursor_motion_style_output_schema() { return cursor_motion_style_schema(); }

boost::json::object cursor_motion_timing_output_schema() { return cursor_motion_timing_schema(); }

std::optional<std::string> check_get_agent_cursor_state_output(const boost::json::value& output) {
  return reader_check<GetAgentCursorStateOutput>(output);
}

std::optional<std::string> check_set_agent_cursor_theme_output(const boost::json::value& output) {
  return reader_check<SetAgentCursorThemeOutput>(output);
}

std::optional<std::string> check_set_agent_cursor_motion_output(const boost::json::value& output) {
  return reader_check<SetAgentCursorMotionOutput>(output);
}

std::optional<std::string> check_set_agent_cursor_enabled_output(const boost::json::value& output) {
  return reader_check<SetAgentCursorEnabledOutput>(output);
}

boost::json::value get_agent_cursor_state_output_schema() {
  return output_schema_for<GetAgentCursorStateOutput>(true, false);
}

boost::json::value set_agent_cursor_theme_output_schema() {
  return output_schema_for<SetAgentCursorThemeOutput>(true, false);
}

boost::json::value set_agent_cursor_motion_output_schema() {
  return output_schema_for<SetAgentCursorMotionOutput>(true, false);
}

boost::json::value set_agent_cursor_enabled_output_schema() {
  return output_schema_for<SetAgentCursorEnabledOutput>(true, false);
}

}  // namespace quv::contract
