#pragma once

// What the pipeline decides by a tool's name alone, worked out once when
// the tool is registered rather than by comparing names on every call.

#include <cstdint>
#include <string_view>


namespace quv::engine {

// Tools the pipeline treats on their own at some stage.
enum class Special : std::uint8_t {
  none,
  start_session,
  end_session,
  set_config,
  type_text,
  launch_app,
  browser_prepare,
  get_desktop_state,
};

struct ToolTraits {
  Special special = Special::none;
  bool takes_session = true;       // gets an implicit session when it names none
  bool requires_session = true;    // runs in a resolved session
  bool session_lifecycle = false;  // start_session or end_session
  bool accepts_ui_revision = false;
  bool guards_own_process = false;  // may not name the driver's own pid
  bool recordable = true;           // unless its descriptor says read-only
  bool action = false;              // answers with an action result
  bool lease_candidate = false;     // may need the action lease
  std::string_view sunset_instead;  // for a tool on its way out: what to use instead
};

ToolTraits traits_of(std::string_view tool);

}  // namespace quv::engine
