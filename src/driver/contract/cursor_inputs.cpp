/*
 * Builds the published input schemas of the four agent-cursor tools from the records' own types,
 * so a schema has no second field list to keep in step; only the theme id's schema is written by
 * hand.
 */
#include "driver/contract/cursor_inputs.hpp"

namespace quv::contract {

// SetAgentCursorThemeInput attaches this to its theme_id through with_schema.
boost::json::object cursor_theme_id_schema() {
  return {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
}

boost::json::value set_agent_cursor_motion_input_schema() {
  return input_schema_for<SetAgentCursorMotionInput>(true);
}

boost::json::value set_agent_cursor_theme_input_schema() {
  return input_schema_for<SetAgentCursorThemeInput>(true);
}

boost::json::value set_agent_cursor_enabled_input_schema() {
  return input_schema_for<SetAgentCursorEnabledInput>(true);
}

boost::json::value get_agent_cursor_state_input_schema() {
  return input_schema_for<GetAgentCursorStateInput>(true);
}

}  // namespace quv::contract
