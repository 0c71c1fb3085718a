/*
 * Derives a tool's traits from its name, partly from short lists kept here and partly from the
 * contract, admission, post-action and hook lookups. A name on none of the lists here takes and
 * requires a session and is recordable, so a new tool that differs has to be added to them.
 */
#include "driver/engine/tool_traits.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "driver/contract/capture_scope_gate.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/contract/deprecations.hpp"
#include "driver/engine/admission.hpp"
#include "driver/engine/post_action.hpp"
#include "driver/engine/recovery_hint.hpp"
#include "driver/engine/tool_hooks.hpp"

namespace quv::engine {

namespace {

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

ToolTraits traits_of(std::string_view tool) {
  ToolTraits t;
  t.hooks = hooks_of(tool);
  t.starts_session = tool == "start_session";
  t.ends_session = tool == "end_session";
  // Four tools are missing here but stand in the next list: get_session, end_session,
  // list_sessions and start_session. They take a session without requiring a resolved one.
  t.takes_session = !is_one_of(tool, {"get_guide", "health_report", "check_permissions"});
  t.requires_session = !is_one_of(tool, {"get_guide", "get_session", "end_session", "health_report",
                                         "list_sessions", "check_permissions", "start_session"});
  t.accepts_ui_revision = contract::is_revision_checked_tool(tool);
  t.recordable = !is_one_of(tool, {"run_steps", "run_script", "end_session", "start_session", "stop_recording",
                                   "start_recording", "replay_trajectory", "get_recording_state"});
  t.action = contract::is_action_tool(tool);
  // Reads t.action, so it has to come after that assignment.
  t.lease_candidate = t.action || tool == "bring_to_front";
  t.capture_scoped = contract::capture_scope_gated(tool);
  t.cue_category = contract::action_category(tool);
  t.single_action = is_post_action_tool(tool);
  t.streaked = counts_in_streaks(tool);
  t.guards_own_process = guards_own_process(tool);
  // The trait is a view, so the replacement text must outlive it. It stays empty for a tool that
  // is not deprecated.
  if (const auto* deprecated = contract::deprecation_of(tool)) t.sunset_instead = deprecated->replacement;
  return t;
}

}  // namespace quv::engine
