/*
 * Pins the exact text codemode shows for tools, from a single schema rendered as a type up to the
 * whole description with its listing. Small helpers turn JSON text into a schema, a tool, or a
 * list of tools with chosen costs, and the tests compare mostly whole strings, so a change in
 * spacing, order or punctuation fails here too. The budget tests build their expected listing with
 * declare_tool itself, so they rely on the declarations that the tests before them fix.
 */
#include "agent/codemode/declare.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace velmoran::agent::codemode {
namespace {

namespace bj = boost::json;

// Renders with a fresh context whose root is the schema itself, so "#/..." references resolve
// inside the same text and the count of followed references starts at 0. The one flag switches
// comments and annotations together.
std::string declare(std::string_view schema_text, bool comments = false) {
  const bj::value schema = bj::parse(schema_text);
  DeclareContext context{&schema, {}, 0, comments, comments};
  return declare_schema(schema, context);
}

TEST(DeclareSchema, SchemasAsTypes) {
  // Some rows hold rules that are easy to break. An empty anyOf admits nothing and is "never",
  // while one unconstrained member makes the whole union "unknown". Literals are compared as
  // written, so 1 and 1.0 collapse into one. A reference met again while it is being expanded ends
  // as "unknown" instead of recursing. In a reference "~1" stands for "/" and "%20" for a space.
  struct Case {
    std::string schema;
    std::string type;
  } cases[] = {
      {"true", "unknown"},
      {"false", "never"},
      {"{}", "unknown"},
      {R"({"description": "only words"})", "unknown"},
      {R"({"anyOf": [{"type": "string"}, {}]})", "unknown"},
      {R"({"anyOf": []})", "never"},
      {R"({"anyOf": [{"type": "string"}, {"type": "string"}]})", "string"},
      {R"({"allOf": [{"type": "string"}, {}]})", "string"},
      {R"({"allOf": [{"enum": ["a", "b"]}, {"type": "string"}]})", R"(("a" | "b") & string)"},
      {R"({"enum": ["s", 1, 2.0, null]})", R"("s" | 1 | 2 | null)"},
      {R"({"enum": [1, 1.0]})", "1"},
      {R"({"const": {"a": [1, true]}})", R"({"a":[1,true]})"},
      {R"({"type": ["integer", "number", "null"]})", "number | null"},
      {R"({"type": "array", "prefixItems": []})", "unknown[]"},
      {R"({"type": "array", "items": [{"type": "string"}, {"type": "number"}]})", "[string, number]"},
      {R"({"type": "array", "items": {"type": "string"}, "prefixItems": [{"type": "number"}]})", "Array<string>"},
      {R"({"type": "object"})", "{ [key: string]: unknown; }"},
      {R"({"type": "object", "additionalProperties": false})", "{}"},
      {R"({"properties": {"a-b": {"type": "string"}, "$c": {"type": "number"}}, "required": ["a-b"]})",
       R"({ $c?: number; "a-b": string; })"},
      {R"({"$defs": {"n": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n"}}}}, "$ref": "#/$defs/n"})",
       "{ next?: unknown; }"},
      {R"({"$defs": {"a/b": {"type": "string"}}, "properties": {"x": {"$ref": "#/$defs/a~1b"}}})",
       "{ x?: string; }"},
      {R"({"$defs": {"a b": {"type": "boolean"}}, "properties": {"x": {"$ref": "#/$defs/a%20b"}}})",
       "{ x?: boolean; }"},
      {R"({"$ref": "other.json#/x"})", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(declare(c.schema), c.type) << c.schema;
}

TEST(DeclareSchema, ThirtyTwoReferencesARenderAcrossAllItsBranches) {
  std::string schema = R"({"$defs": {"s": {"type": "string"}}, "required": [], "properties": {)";
  std::string want = "{ ";
  // The names run from p10 to p43, all with two digits, so name order is also numeric order. That
  // makes 34 references: p10 to p41 use up the 32 of kMaxReferences, and p42 and p43 become
  // unknown although they point at the same plain string.
  for (int i = 10; i < 44; ++i) {
    schema += (i > 10 ? "," : "") + fmt::format(R"("p{}": {{"$ref": "#/$defs/s"}})", i);
    want += fmt::format("p{}?: {}; ", i, i < 42 ? "string" : "unknown");
  }
  // The added braces close "properties" and the schema.
  EXPECT_EQ(declare(schema + "}}"), want + "}");
}

TEST(DeclareSchema, CommentsAndAnnotations) {
  const std::string object =
      R"({"type": "object", "properties": {"path": {"type": "string", "description": "Where it is."},
          "limit": {"type": "integer", "minimum": 1}}, "required": ["path"]})";
  // The schema gives "path" first, yet "limit" is written first: properties come out in name
  // order, whatever the order in the JSON.
  EXPECT_EQ(declare(object), "{ limit?: number; path: string; }");
  EXPECT_EQ(declare(object, true), "{\n  // @integer @minimum 1\n  limit?: number;\n  // Where it is.\n  path: string;\n}");

  struct Case {
    std::string property;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"minimum": 0, "exclusiveMinimum": true})", {"@exclusiveMinimum 0"}},
      {R"({"type": "string", "pattern": ")" + std::string(100, 'a') + R"("})", {}},
      {R"({"type": "string", "pattern": "a\nb"})", {"@pattern a\\u000ab"}},
      // "@pattern " and 71 characters is 80, which stays; one more is dropped.
      {R"({"type": "string", "pattern": ")" + std::string(71, 'a') + R"("})", {"@pattern " + std::string(71, 'a')}},
      {R"({"type": "string", "pattern": ")" + std::string(72, 'a') + R"("})", {}},
      // The nullable member's bounds join the schema's: the greatest minimum,
      // the least maximum, each distinct format once.
      {R"({"minimum": 1, "maximum": 9, "format": "x", "anyOf": [{"type": "integer", "minimum": 3, "maximum": 20,
          "format": "x"}, {"type": "null"}]})",
       {"@integer @minimum 3 @maximum 9 @format x"}},
      {R"({"anyOf": [{"type": "integer", "maximum": 5}, {"type": "null"}]})", {"@integer @maximum 5"}},
      {R"({"description": " one \r\n\n two ", "default": "x", "deprecated": true})", {"one", "two", "@default \"x\" @deprecated"}},
  };
  // Each property is its own root here. An empty list is the right answer when the sole annotation
  // is too long to keep. A boolean exclusiveMinimum does not get a word of its own but changes how
  // the minimum beside it is written.
  for (const auto& c : cases) {
    const bj::value schema = bj::parse(c.property);
    DeclareContext context{&schema, {}, 0, true, true};
    EXPECT_EQ(schema_comment_lines(schema, context), c.lines) << c.property;
  }
}

// Leaves output_type as tool_spec sets it, which the declarations below show as Promise<string>.
tools::ToolDefinition tool(std::string name, std::string_view schema, std::optional<std::string> ns = std::nullopt) {
  auto d = tools::tool_spec(std::move(name), "Does it.", bj::parse(schema));
  d.namespace_ = std::move(ns);
  return d;
}

TEST(DeclareTool, OneLineEachAndTheTextForAScript) {
  EXPECT_EQ(js_identifier(""), "_");
  EXPECT_EQ(js_identifier("my-tool"), "my_tool");
  // The leading digit becomes "_", and the two bytes of the last letter become a single "_", since
  // replacement goes by character and not by byte.
  EXPECT_EQ(js_identifier("9lives\xC3\xA9"), "_lives_");

  auto read = tool("read", R"({"type":"object","properties":{"path":{"type":"string","description":"The file."}}})");
  read.output_type = "string | { type: \"image\" }";
  // The first guideline must come out trimmed, and the blank one must leave no empty paragraph
  // behind.
  read.guidelines = {"  Read before you edit.  ", " "};
  EXPECT_EQ(declare_tool(read, false), "read(args: { path?: string; }): Promise<string | { type: \"image\" }>;");
  EXPECT_EQ(describe_tool_text(read),
            "Does it.\n\nRead before you edit.\n\ncodemode tool declaration:\n```ts\ndeclare const tools: { "
            "read(args: {\n  // The file.\n  path?: string;\n}): Promise<string | { type: \"image\" }>; };\n```");

  // Too long with annotations: the descriptions stay; too long even without: unknown.
  std::string wide = R"({"type":"object","properties":{)";
  // With annotations the 400 properties take about 19,500 characters, without them about 9,500, so
  // the two renderings fall on either side of kMaxArgumentChars (16,000).
  for (int i = 0; i < 400; ++i) {
    wide += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"type":"integer","minimum":1,"description":"d"})";
  }
  wide += "}}";
  const std::string kept = declare_tool(tool("wide", wide), true);
  EXPECT_NE(kept.find("// d\n"), std::string::npos);
  EXPECT_EQ(kept.find("@minimum"), std::string::npos);
  std::string huge = R"({"type":"object","properties":{)";
  // Here even the plain one-line type is about 18,000 characters, so there is nothing left to drop
  // and the whole argument type becomes unknown.
  for (int i = 0; i < 1200; ++i) huge += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"type":"string"})";
  huge += "}}";
  EXPECT_EQ(declare_tool(tool("huge", huge), false), "huge(args: unknown): Promise<string>;");
}

TEST(CodemodeDescription, TheFixedTextThenTheToolsThatFitByNamespace) {
  // The length is fixed as well as the use of the text, so an edit to the wording that changes its
  // size has to be repeated here.
  EXPECT_EQ(kDescriptionText.size(), 1949u);
  // Without a tool to list, the heading of the listing is left out too; a tool marked
  // codemode_only counts as none.
  EXPECT_EQ(codemode_description({}, {}), kDescriptionText);
  auto hidden = tool("hidden", "{}");
  hidden.codemode_only = true;
  EXPECT_EQ(codemode_description({hidden}, {}), kDescriptionText);

  // Knows alpha but not Zeta, so one group gets a trimmed description under its heading and the
  // other has the heading alone.
  const NamespaceLookup lookup = [](std::string_view name) -> std::optional<ServerInfo> {
    if (name == "alpha") return ServerInfo{"alpha", "  The alpha server.\n", std::nullopt};
    return std::nullopt;
  };
  const std::string schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  std::string big = R"({"type":"object","properties":{)";
  // About 13,400 characters: short enough to keep its full type, but at four characters a token
  // some 3,350 tokens, more than the whole kListingBudget of 3000.
  for (int i = 0; i < 900; ++i) big += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"type":"string"})";
  big += "}}";
  const std::string text = codemode_description(
      {tool("my-tool", schema), tool("a1", schema, "alpha"), tool("a_big", big, "alpha"), tool("z1", big, "Zeta")},
      lookup);
  // The group without a namespace comes first and has no heading. Zeta precedes alpha because
  // capitals sort before small letters. The trailing "// my-tool" gives the real name where the
  // identifier differs from it.
  EXPECT_EQ(text, std::string(kDescriptionText) +
                      "\n\nTools (declared to you as well: a script passes the same arguments):\n\n"
                      "```ts\ndeclare const tools: {\n  my_tool(args: { q?: string; }): Promise<string>; // my-tool\n};\n```"
                      "\n\n## Zeta (tools not listed)"
                      "\n\n## alpha (some tools not listed)\nThe alpha server."
                      "\n\n```ts\ndeclare const tools: {\n  a1(args: { q?: string; }): Promise<string>;\n};\n```");
}

// Tools whose listing lines cost exactly what each case names, so the budget
// can be spent to the last token.
std::vector<tools::ToolDefinition> costing(const std::vector<std::tuple<std::string, std::optional<std::string>, std::size_t>>& wanted) {
  std::vector<tools::ToolDefinition> out;
  for (const auto& [name, ns, cost] : wanted) {
    auto d = tool(name, "{}", ns);
    d.output_type = "";
    // The line is measured with an empty output type, plus its two spaces of indent, and then
    // padded to four characters a token. For "t4" the bare line is 31 characters, so a cost of 9
    // needs 36 - 31 = 5 more. The cost must cover the bare line, or the unsigned subtraction
    // wraps.
    const std::size_t bare = 2 + declare_tool(d, false).size();
    d.output_type = std::string(cost * 4 - bare, 'x');
    out.push_back(std::move(d));
  }
  return out;
}

// The names select tools but do not order them: lines follow the order of `tools`, which is what
// the listing promises.
std::string block(std::initializer_list<std::string_view> names, const std::vector<tools::ToolDefinition>& tools) {
  std::string lines;
  for (const auto& d : tools) {
    if (std::ranges::find(names, d.name) == names.end()) continue;
    lines += (lines.empty() ? "" : "\n") + ("  " + declare_tool(d, false));
  }
  return "```ts\ndeclare const tools: {\n" + lines + "\n};\n```";
}

TEST(CodemodeDescription, TheBudgetIsSpentCheapestFirstAndListedInToolOrder) {
  const std::string head = std::string(kDescriptionText) +
                           "\n\nTools (declared to you as well: a script passes the same arguments):";
  // The last entry takes the budget down to exactly 0 and is still listed.
  const auto exact = costing({{"t1", "g", 1500}, {"t2", "g", 10}, {"t3", "g", 1490}});
  // Taken cheapest first, 10, 1490 and 1500 leave 2990, 1500 and 0. The empty lookup is allowed
  // even though the tools have a namespace; the heading then has no description.
  EXPECT_EQ(codemode_description(exact, {}), head + "\n\n## g\n\n" + block({"t1", "t2", "t3"}, exact));

  // A group leaves at its first entry that no longer fits, keeping what it
  // took in tool order; the group without a namespace is never marked.
  const auto short_of = costing({{"u1", std::nullopt, 3001},
                                 {"t1", "g", 1500},
                                 {"t2", "g", 10},
                                 {"t3", "g", 1490},
                                 {"t4", "g", 9}});
  // In group g, 9, 10 and 1490 leave 1491 of 3000, so t1 at 1500 no longer fits and the group is
  // marked. u1 costs one token more than the whole budget, and its group vanishes without a trace.
  EXPECT_EQ(codemode_description(short_of, {}),
            head + "\n\n## g (some tools not listed)\n\n" + block({"t2", "t3", "t4"}, short_of));
}

}  // namespace
}  // namespace velmoran::agent::codemode
