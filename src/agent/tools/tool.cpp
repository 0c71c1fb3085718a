#include "agent/tools/tool.hpp"

namespace velmoran::agent::tools {

ToolDefinition tool_spec(std::string name, std::string description, boost::json::value input_schema) {
  ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.input_schema = std::move(input_schema);
  return d;
}

ToolOutput text_output(std::string text, bool is_error) {
  ToolOutput out;
  out.content.emplace_back(protocol::Block::Text{std::move(text), {}});
  out.is_error = is_error;
  return out;
}

}  // namespace velmoran::agent::tools
