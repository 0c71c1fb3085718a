/*
 * Fills in tool definitions and text results, and rewrites one schema object in place for the
 * model.
 */
#include "agent/tools/tool.hpp"

namespace velmoran::agent::tools {

ToolDefinition tool_spec(std::string name, std::string description, boost::json::value input_schema) {
  ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.input_schema = std::move(input_schema);
  return d;
}

void model_form(boost::json::object& schema) {
  schema.erase("format");
  schema.erase("default");
  auto* type = schema.if_contains("type");
  if (!type || !type->is_array()) return;
  // Dropping "null" turns ["number","null"] into plain "number", while ["string","number","null"]
  // stays an array of two. A type that is already a single string is left alone above.
  boost::json::array kinds;
  for (const auto& kind : type->get_array()) {
    if (kind != "null") kinds.push_back(kind);
  }
  if (kinds.size() == 1) {
    *type = kinds.front();
  } else {
    *type = std::move(kinds);
  }
}

ToolOutput text_output(std::string text, bool is_error) {
  ToolOutput out;
  out.content.emplace_back(protocol::Block::Text{std::move(text), {}});
  out.is_error = is_error;
  return out;
}

}  // namespace velmoran::agent::tools
