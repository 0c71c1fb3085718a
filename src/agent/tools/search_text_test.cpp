#include "agent/tools/search_text.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace velmoran::agent::tools {
namespace {

ToolDefinition tool(std::string description, std::string_view schema) {
  return tool_spec("click", std::move(description), boost::json::parse(schema));
}

TEST(ToolSearchText, SchemaWords) {
  struct Case {
    const char* name;
    std::string description;
    const char* schema;
    const char* text;
  };
  const Case cases[] = {
      {"the example", "Click a point",
       R"({"type":"object","properties":{"x":{"type":"number","description":"Horizontal pixel"},"y":{"type":"number"}}})",
       "Click a point x Horizontal pixel y"},
      {"order: ref, description, properties, items, anyOf, oneOf, allOf", "D",
       R"({"allOf":[{"description":"all"}],"oneOf":[{"description":"one"}],"anyOf":[{"description":"any"}],
           "items":{"description":"item"},"properties":{"p":{"description":"prop"}},"description":"own",
           "$ref":"#/$defs/a","$defs":{"a":{"description":"referenced"}}})",
       "D referenced own p prop item any one all"},
      {"self reference is walked once", "D", R"({"$ref":"#","description":"root"})", "D root"},
      {"mutual references end", "D",
       R"({"$ref":"#/$defs/a","$defs":{"a":{"description":"a","$ref":"#/$defs/b"},"b":{"description":"b","$ref":"#/$defs/a"}}})",
       "D b a"},
      {"outside references add nothing", "D", R"({"$ref":"other.json#/x","description":"d"})", "D d"},
      // Resolved as codemode's declarations resolve them.
      {"escaped segments and a doubled slash", "D",
       R"({"anyOf":[{"$ref":"#/$defs/a%20b"},{"$ref":"#/$defs//c~1d"},{"$ref":"#/$defs/e~0f/"}],
           "$defs":{"a b":{"description":"spaced"},"c/d":{"description":"slashed"},"e~f":{"description":"tilded"}}})",
       "D spaced slashed tilded"},
      {"pointers never index arrays", "D",
       R"({"$ref":"#/allOf/0","allOf":[{"description":"member"}],"anyOf":[{"$ref":"#/$defs/%zz"}]})", "D member"},
      {"array items and a non-array anyOf add nothing", "D",
       R"({"items":[{"description":"no"}],"anyOf":{"description":"no"}})", "D"},
      {"blank description dropped", "   ", R"({"properties":{"a":{}}})", "a"},
      {"surrounding spaces kept", " spaced ", R"({"properties":{"a":{"description":""}}})", " spaced  a"},
      {"a schema that is no object", "D", R"([1,2])", "D"},
  };
  for (const auto& c : cases) {
    auto def = tool(c.description, c.schema);
    auto entry = tool_search_text(def, nullptr);
    EXPECT_EQ(entry.schema_text, c.text) << c.name;
    EXPECT_EQ(entry.namespace_text, "") << c.name;
    EXPECT_EQ(entry.name, "click") << c.name;
  }
}

TEST(ToolSearchText, NamespaceText) {
  auto def = tool("D", "{}");
  NamespaceRecord full{"mcp__fs", "Files", "Use with care"};
  EXPECT_EQ(tool_search_text(def, &full).namespace_text, "mcp__fs Files Use with care");
  NamespaceRecord bare{"mcp__fs", std::nullopt, std::nullopt};
  EXPECT_EQ(tool_search_text(def, &bare).namespace_text, "mcp__fs  ");
}

}  // namespace
}  // namespace velmoran::agent::tools
