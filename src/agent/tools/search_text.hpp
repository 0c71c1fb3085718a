#pragma once

// The texts a codemode tool search ranks one tool by, and the "$ref"
// resolution its schema walk shares with codemode's declarations.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool.hpp"

namespace velmoran::agent::tools {

// What codemode keeps for a namespace (an MCP server).
struct NamespaceRecord {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
};

struct SearchRecord {
  std::string schema_text;
  std::string namespace_text;
  std::string_view name;  // borrowed from the definition
};

SearchRecord tool_search_text(const ToolDefinition& tool, const NamespaceRecord* ns);

// What "#" or a "#/..." pointer names in `root`, when it is an object or a
// boolean: segments are percent-decoded, then "~1" and "~0" unescaped, and
// only ever name object keys.
const boost::json::value* resolve_json_pointer(std::string_view reference, const boost::json::value& root);

// Appends the words of a schema node: where its "$ref" leads (each
// referenced node once), its description, its property names with their
// words, then "items", "anyOf", "oneOf" and "allOf".
void schema_words(const boost::json::value& node, const boost::json::value& root,
                  std::vector<std::string_view>& words, std::vector<const boost::json::value*>& walked);

}  // namespace velmoran::agent::tools
