/*
 * Pins what the tool listing, the tool description, the docs dump and the CLI manifest print. Text
 * layouts are compared as strings, while tool entries and the two manifest forms are compared as
 * parsed JSON, where key order does not count. Several tests share one small document with
 * unsorted, repeated and malformed entries, so changing it shifts expected text in more than one
 * place.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "driver/app/listing.hpp"

namespace quv::app {
namespace {

using boost::json::parse;

// A full stop ends the summary when white space or the end follows, and is dropped; ? and ! are
// kept. So "1.2" survives, while "e.g. here" is cut after "e.g".
TEST(ToolSummary, TakesTheFirstSentenceOfTheFirstParagraph) {
  struct Case {
    std::string_view description;
    std::string_view summary;
  } cases[] = {
      {"Click a thing. Then more.", "Click a thing"},
      {"Is it there? Then more.", "Is it there?"},
      {"Stop! Now.", "Stop!"},
      {"Version 1.2 is read.", "Version 1.2 is read"},
      {"Spans\ntwo lines. And more.", "Spans two lines"},
      {"First paragraph\n\nSecond. Paragraph.", "First paragraph"},
      {"Cut at e.g. here", "Cut at e.g"},
      {"  \n\t ", ""},
      {"", ""},
      {"  No full stop at all  ", "No full stop at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_summary(c.description), c.summary) << c.description;
}

// The entries cover a blank description, a missing name, a numeric name and two tools called twin;
// the schema lists b before a to show sorting.
const auto kDocument = parse(R"({"tools":[
  {"name":"zeta","description":"Last one."},
  {"name":"alpha","description":"  \n "},
  {"description":"nameless"},
  {"name":"twin","description":"First twin.","inputSchema":{"type":"object","properties":{"b":{},"a":{}}}},
  {"name":"twin","description":"Second twin.\n"},
  {"name":5}
]})");

std::string tool_list(const boost::json::value& document) {
  std::ostringstream out;
  print_tool_list(document, out);
  return out.str();
}

std::string manifest(bool pretty) {
  std::ostringstream out;
  print_cli_manifest(pretty, out);
  return out.str();
}

TEST(ToolList, SortsByNameKeepingTwinsInOrderAndSkipsNamelessTools) {
  // alpha has a blank description, so its line has no colon.
  EXPECT_EQ(tool_list(kDocument), "alpha\ntwin: First twin\ntwin: Second twin\nzeta: Last one\n");
  // A tools value or a document of the wrong kind gives an empty list, not an error.
  EXPECT_EQ(tool_list(parse(R"({"tools":{}})")), "");
  EXPECT_EQ(tool_list(parse("[]")), "");
}

TEST(DescribeTool, PrintsTheFirstMatchAndRefusesUnknownNames) {
  auto twin = describe_tool(kDocument, "twin");
  EXPECT_EQ(twin.status, 0);
  EXPECT_EQ(twin.out, "name: twin\n\ndescription:\nFirst twin.\n\ninput_schema:\n{\n  \"properties\": {\n    \"a\": {},\n"
                      "    \"b\": {}\n  },\n  \"type\": \"object\"\n}\n");
  // zeta has no inputSchema, so a bare object schema stands in.
  EXPECT_EQ(describe_tool(kDocument, "zeta").out,
            "name: zeta\n\ndescription:\nLast one.\n\ninput_schema:\n{\n  \"type\": \"object\"\n}\n");
  EXPECT_EQ(describe_tool(parse(R"({"tools":[{"name":"n","description":"ends\n"}]})"), "n").out,
            "name: n\n\ndescription:\nends\n\ninput_schema:\n{\n  \"type\": \"object\"\n}\n");
  // The nameless entry does not match an empty name.
  auto unknown = describe_tool(kDocument, "");
  EXPECT_EQ(unknown.status, 64);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Unknown tool: \nAvailable tools:\n  alpha\n  twin\n  twin\n  zeta\n");
}

TEST(DumpDocs, ToolEntriesCopyWhatTheDescriptorHolds) {
  EXPECT_EQ(mcp_tool_entry(parse(R"({"name":"t"})")),
            parse(R"({"description":null,"destructive":false,"idempotent":false,"input_schema":{"type":"object"},"name":"t","read_only":false})"));
  // Hints are copied unconverted, so the string "yes" survives; openWorldHint has no place in the
  // entry.
  EXPECT_EQ(mcp_tool_entry(parse(R"({"name":"t","description":"d","inputSchema":{"type":"object","x":1},
      "annotations":{"readOnlyHint":"yes","destructiveHint":true,"openWorldHint":true}})")),
            parse(R"({"description":"d","destructive":true,"idempotent":false,"input_schema":{"type":"object","x":1},"name":"t","read_only":"yes"})"));
  // The type is matched by exact case: "Mcp" still yields the document with cli.
  const auto all = parse(dump_docs_text(kDocument, false, "Mcp"));
  EXPECT_TRUE(all.as_object().contains("cli"));
  const std::string mcp = dump_docs_text(parse(R"({"tools":[{"name":"t"}]})"), true, "mcp");
  EXPECT_TRUE(mcp.starts_with("{\n  \"tools\": [\n")) << mcp;
  EXPECT_TRUE(mcp.ends_with("  \"version\": \"0.62.1\"\n}\n"));
  const std::string compact = dump_docs_text(kDocument, false, cli::default_docs_type());
  EXPECT_EQ(compact.find('\n'), compact.size() - 1);
  EXPECT_TRUE(compact.starts_with("{\"cli\":"));
}

TEST(Manifest, OneLineUnlessPretty) {
  const std::string line = manifest(false);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(parse(line), parse(manifest(true)));
  EXPECT_TRUE(manifest(true).starts_with("{\n  \""));
}

}  // namespace
}  // namespace quv::app
