#pragma once

// The one verdict of the managed and the user policy on each call, and on
// whether a listing shows a tool: the engine's authorization step, its tool
// listing and the MCP front end all ask here.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/policy/loading.hpp"

namespace quv::policy {

struct ToolPolicyVerdict {
  enum class Kind : std::uint8_t { allowed, denied, evaluation, loading };
  Kind kind = Kind::allowed;
  std::string text;  // "managed policy: ..." or "user policy: ..."

  [[nodiscard]] bool allowed() const { return kind == Kind::allowed; }
  // "Permission denied: ", "Policy evaluation error: " or "Policy loading
  // error: ", then the text.
  [[nodiscard]] std::string display() const;
};

// The name policies, classification and the pipeline decide by:
// "run_actions" is "run_steps" and "type_text_chars" is "type_text"; any
// other name is its own. Inline: every call asks it.
constexpr std::string_view canonical_tool_name(std::string_view tool) {
  if (tool == std::string_view("run_actions")) return "run_steps";
  if (tool == std::string_view("type_text_chars")) return "type_text";
  return tool;
}

// A slot that failed to load refuses the call (the managed one first);
// then the managed policy and the user policy decide in turn, on the
// arguments without their top-level "_" members.
ToolPolicyVerdict check_tool_policies(const PolicySlots& slots, std::string_view tool,
                                      const boost::json::value& arguments);

// Whether a listing shows the tool: every loaded slot shows it (Rego: allows
// it with no arguments; YAML: does not deny it and names it), and no slot
// failed to load, which logs a warning.
bool tool_visible_under_policies(const PolicySlots& slots, std::string_view tool);

}  // namespace quv::policy
