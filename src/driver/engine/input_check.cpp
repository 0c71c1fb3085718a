#include "driver/engine/input_check.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "driver/engine/call_state.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

namespace {

// Tools that read more than their schemas describe, or refuse with texts
// of their own that agents read: the batch entry (step shapes, aliases,
// limits), run_script and verify_state (their bounds), the extension
// installer (its one name) and the tools that take the cursor's motion
// names (their schemas list six of the thirteen names the reader takes).
bool answers_own_refusals(std::string_view tool) {
  static constexpr std::string_view kTools[] = {"run_steps",     "run_script",    "verify_state",
                                                "install_extension", "start_session", "set_agent_cursor_motion",
                                                "set_config"};
  for (auto t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

}  // namespace

InputCheck::InputCheck(std::string_view tool, const value& schema)
    : own_refusals_(answers_own_refusals(tool)), coercible_(coercible_members(schema)) {
  // A tool that publishes no schema is held to none.
  if (!schema.is_null()) validator_ = contract::SchemaValidator::compile(schema);
  const auto* root = schema.if_object();
  const auto* additional = root ? root->if_contains("additionalProperties") : nullptr;
  closed_ = additional && additional->is_bool() && !additional->get_bool();
  const auto* properties = root ? root->if_contains("properties") : nullptr;
  if (properties && properties->is_object()) {
    for (const auto& p : properties->get_object()) declared_.emplace_back(p.key());
  }
}

std::optional<std::string> InputCheck::fault(const value& arguments) const {
  if (own_refusals_ || !validator_) return std::nullopt;
  if (!*validator_) return "input schema is unusable: " + validator_->error().message;
  const value* checked = &arguments;
  value declared;
  const auto is_declared = [&](std::string_view key) { return std::ranges::find(declared_, key) != declared_.end(); };
  // The declared members are copied only when some member is not one.
  if (const auto* o = arguments.if_object();
      o && closed_ && !std::ranges::all_of(*o, [&](const auto& m) { return is_declared(m.key()); })) {
    object kept;
    for (const auto& m : *o) {
      if (is_declared(m.key())) kept.emplace(m.key(), m.value());
    }
    declared = std::move(kept);
    checked = &declared;
  }
  auto error = (*validator_)->validate(*checked);
  if (!error) return std::nullopt;
  if (error->instance_path.empty()) return "invalid arguments: " + error->message;
  return "invalid arguments at " + error->instance_path + ": " + error->message;
}

std::optional<ToolResult> refuse_off_schema_arguments(const CallState& call) {
  if (call.unknown_argument) return std::nullopt;
  const std::string_view tool = call.name;
  const value& arguments = call.arguments;
  if (auto fault = call.entry->input_check->fault(arguments)) return invalid_arguments_result(tool, std::move(*fault));
  if (const auto& fault = call.members.session_fault) {
    return invalid_arguments_result(tool, "invalid arguments at /session: " + *fault);
  }
  return std::nullopt;
}

}  // namespace quv::engine
