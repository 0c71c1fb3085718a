#include "driver/engine/input_check.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "driver/engine/call_state.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::value;

namespace {

// Tools that read more than their schemas describe, or refuse with texts
// of their own that agents read: the batch entry (step shapes, aliases,
// limits), run_script and verify_state (their bounds), the extension
// installer (its one name), the history query (it takes any limit and
// clamps it, and answers with stable codes), the tools that take the
// cursor's motion names (their schemas list six of the thirteen names the
// reader takes), `page` (its removed actions point to the tools that
// replace them), `start_recording` and `replay_trajectory` (they clamp
// their budgets and pauses and name a bad `output_dir`, `redact_values` or
// `dir` in their own words), `install_ffmpeg` (anything but true only
// reports) and `parse_visual_regions` (its typed reader's texts).
bool answers_own_refusals(std::string_view tool) {
  static constexpr std::string_view kTools[] = {
      "run_steps",  "run_script",      "verify_state",      "install_extension", "start_session",
      "set_agent_cursor_motion", "set_config", "history_query", "page", "start_recording",
      "replay_trajectory",       "install_ffmpeg", "parse_visual_regions"};
  for (auto t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

// The refusal's text for the validator's first error.
[[gnu::cold, gnu::noinline]] std::string worded(const contract::SchemaError& error) {
  if (error.instance_path.empty()) return "invalid arguments: " + error.message;
  return "invalid arguments at " + error.instance_path + ": " + error.message;
}

// The refusal of a call that failed either check: the schema's fault first.
[[gnu::cold, gnu::noinline]] ToolResult off_schema_result(const CallState& call) {
  if (auto fault = call.entry->input_check->fault(call.arguments)) {
    return invalid_arguments_result(call.name, std::move(*fault));
  }
  return invalid_arguments_result(call.name, "invalid arguments at /session: " + *call.members.session_fault);
}

}  // namespace

InputCheck::InputCheck(std::string_view tool, const value& schema, const value& own_schema)
    : coercible_(coercible_members(own_schema)) {
  // A tool that publishes no schema is held to none.
  if (!answers_own_refusals(tool) && !schema.is_null()) {
    if (auto compiled = contract::SchemaValidator::compile(schema)) {
      validator_.emplace(std::move(*compiled));
    } else {
      unusable_ = "input schema is unusable: " + compiled.error().message;
    }
  }
  const auto* root = schema.if_object();
  const auto* additional = root ? root->if_contains("additionalProperties") : nullptr;
  closed_ = additional && additional->is_bool() && !additional->get_bool();
  const auto* properties = closed_ ? root->if_contains("properties") : nullptr;
  if (properties && properties->is_object()) {
    for (const auto& p : properties->get_object()) declared_.emplace_back(p.key());
  }
}

std::optional<std::string> InputCheck::unknown_arguments(std::string_view tool, const value& schema,
                                                         const value& arguments) const {
  const auto* o = arguments.if_object();
  if (!closed_ || !o) return std::nullopt;
  const auto declared = [&](const auto& m) { return std::ranges::find(declared_, m.key()) != declared_.end(); };
  if (std::ranges::all_of(*o, declared)) return std::nullopt;
  return unknown_arguments_message(tool, schema, arguments);
}

std::optional<std::string> InputCheck::fault(const value& arguments) const {
  if (!validator_) return unusable_;
  auto error = validator_->validate(arguments);
  if (!error) return std::nullopt;
  return worded(*error);
}

[[gnu::hot]] std::optional<ToolResult> refuse_off_schema_arguments(const CallState& call) {
  if (call.unknown_argument) return std::nullopt;
  if (call.entry->input_check->admits(call.arguments) && !call.members.session_fault) return std::nullopt;
  return off_schema_result(call);
}

}  // namespace quv::engine
