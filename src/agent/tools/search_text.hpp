#pragma once

// The texts a codemode tool search ranks one tool by.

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

struct SearchEntry {
  std::string schema_text;
  std::string namespace_text;
  std::string_view name;  // borrowed from the definition
};

SearchEntry tool_search_text(const ToolDefinition& tool, const NamespaceRecord* ns);

// Appends the words of a schema node: where its "$ref" leads (each
// referenced node once), its description, its property names with their
// words, then "items", "anyOf", "oneOf" and "allOf".
void schema_words(const boost::json::value& node, const boost::json::value& root,
                  std::vector<std::string_view>& words, std::vector<const boost::json::value*>& walked);

}  // namespace velmoran::agent::tools
