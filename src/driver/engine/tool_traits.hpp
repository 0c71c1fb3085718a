#pragma once

// What the pipeline decides by a tool's name alone, worked out once when
// the tool is registered rather than by comparing names on every call,
// with the steps a few tools add to the pipeline (their hooks).

#include <optional>
#include <string_view>

#include "driver/contract/cursor_cues.hpp"

namespace quv::engine {

struct ToolHooks;

struct ToolTraits {
  bool takes_session = true;        // gets an implicit session when it names none
  bool requires_session = true;     // runs in a resolved session
  bool starts_session = false;      // start_session
  bool ends_session = false;        // end_session
  bool accepts_ui_revision = false;
  bool recordable = true;           // unless its descriptor says read-only
  bool action = false;              // answers with an action result
  bool lease_candidate = false;     // may need the action lease
  bool capture_scoped = false;      // the session's capture scope may refuse it
  bool single_action = false;       // its window is read again after it
  bool streaked = false;            // counts in, or ends, a streak of single actions
  bool guards_own_process = false;  // refused when it names the driver's own pid
  std::string_view sunset_instead;  // for a tool on its way out: what to use instead
  std::optional<contract::ActionCategory> cue_category;  // what the agent cursor shows
  const ToolHooks* hooks = nullptr; // the tool's own steps, when it has any

  [[nodiscard]] bool session_lifecycle() const { return starts_session || ends_session; }
};

ToolTraits traits_of(std::string_view tool);

}  // namespace quv::engine
