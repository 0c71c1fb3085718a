#pragma once

// Tools as the model and its scripts see them in codemode: each tool's JSON
// Schema written as a TypeScript-like type, one declaration per tool, the
// text that describes one tool to a script, and the codemode tool's own
// description with its listing of declarations. Nothing here fails: what
// cannot be expressed is "unknown".

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/search_text.hpp"
#include "agent/tools/tool.hpp"

namespace velmoran::agent::codemode {

// What is known of a namespace (an MCP server) of the session's tools.
using ServerInfo = tools::NamespaceRecord;
// The server behind a namespace name, if the session runs one.
using NamespaceLookup = std::function<std::optional<ServerInfo>(std::string_view name)>;

// The state of one render of one argument type.
struct DeclareContext {
  const boost::json::value* root = nullptr;  // what "$ref" resolves against
  std::vector<std::string> refs;             // the references being expanded
  std::uint32_t followed = 0;                // references followed so far, never lowered
  bool comments = false;                     // properties with comments are written over lines
  bool annotations = false;                  // comments carry the "@" annotations
};

inline constexpr std::uint32_t kMaxReferences = 32;
inline constexpr std::size_t kMaxArgumentChars = 16000;
inline constexpr std::size_t kListingBudget = 3000;

// The identifier a tool or property is written under: "$", "_" and ASCII
// letters kept, digits kept but the first, every other character "_".
std::string js_identifier(std::string_view name);

// A JSON value as a literal type, without spaces.
std::string literal_type(const boost::json::value& value);

std::string declare_schema(const boost::json::value& schema, DeclareContext& context);

// The comment lines of one property: its description lines, then with
// annotations one line of "@" annotations.
std::vector<std::string> schema_comment_lines(const boost::json::value& schema, const DeclareContext& context);

// "<identifier>(args: <type>): Promise<<output type>>;". With comments on it
// may span several lines.
std::string declare_tool(const tools::ToolDefinition& tool, bool comments);

// A tool's description, its guidelines and its commented declaration.
std::string describe_tool_text(const tools::ToolDefinition& tool);

// The codemode tool's description: the fixed text, then the listing of the
// tools that fit the budget, grouped by namespace.
std::string codemode_description(const std::vector<tools::ToolDefinition>& tools, const NamespaceLookup& lookup);

// The fixed text that opens the description.
extern const std::string_view kDescriptionText;

}  // namespace velmoran::agent::codemode
