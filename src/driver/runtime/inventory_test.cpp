/*
 * Checks the inventory functions on small JSON documents written inline, comparing whole values
 * with the expected JSON. The cases dwell on malformed elements and on the difference between a
 * missing member and one that is present but null or of an odd type.
 */
#include "driver/runtime/inventory.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace quv::runtime {
namespace {

using boost::json::parse;

TEST(Inventory, EntriesAreCopiedWithTheirDefaults) {
  // Each case pairs an element with its full entry. In "b" the annotations are a string, so the
  // hints default, and a readOnlyHint outside the annotations does not count. In "c" and "d" the
  // hints "yes" and 1 come through unconverted. The bare 7 has no members at all and gives an
  // entry made of defaults, with a null name.
  struct Case {
    const char* element;
    const char* entry;
  } cases[] = {
      {R"({"name":"a","annotations":{"readOnlyHint":true}})",
       R"({"capabilities":[],"description":"","destructive":false,"idempotent":false,"input_schema":{"type":"object"},
           "name":"a","open_world":false,"read_only":true,"risk":null})"},
      {R"({"name":"b","annotations":"x","readOnlyHint":true,"description":null,"deprecated":null,"outputSchema":{}})",
       R"({"capabilities":[],"deprecated":null,"description":null,"destructive":false,"idempotent":false,
           "input_schema":{"type":"object"},"name":"b","open_world":false,"output_schema":{},"read_only":false,"risk":null})"},
      {R"({"name":"c","annotations":{"destructiveHint":"yes"},"capabilities":["x"],"risk":{"class":"r1"}})",
       R"({"capabilities":["x"],"description":"","destructive":"yes","idempotent":false,"input_schema":{"type":"object"},
           "name":"c","open_world":false,"read_only":false,"risk":{"class":"r1"}})"},
      {R"({"name":"d","inputSchema":{"type":"object","properties":{}},"annotations":{"openWorldHint":true,"idempotentHint":1}})",
       R"({"capabilities":[],"description":"","destructive":false,"idempotent":1,
           "input_schema":{"type":"object","properties":{}},"name":"d","open_world":true,"read_only":false,"risk":null})"},
      {"7",
       R"({"capabilities":[],"description":"","destructive":false,"idempotent":false,"input_schema":{"type":"object"},
           "name":null,"open_world":false,"read_only":false,"risk":null})"},
  };
  // boost::json compares objects without regard to key order, so this proves the members and their
  // values but not the order they are written in.
  for (const auto& c : cases) EXPECT_EQ(daemon_tool_entry(parse(c.element)), parse(c.entry)) << c.element;
}

TEST(Inventory, ListCopiesTheCompanionsAndSaysWhoObserves) {
  // An empty document still gives the full set of keys, with null versions and empty arrays.
  EXPECT_EQ(daemon_tool_list(parse("{}")),
            parse(R"({"capability_version":null,"enforcement_adapters":[],"schema_version":null,
                      "tool_observation_owner":"daemon","tools":[]})"));
  const auto listed = daemon_tool_list(parse(R"({"tools":[{"name":"a"}],"capability_version":"1",
                                                 "schema_version":2,"enforcement_adapters":{"x":1}})"));
  EXPECT_EQ(listed.at("capability_version"), "1");
  EXPECT_EQ(listed.at("schema_version"), 2);
  // The adapters default to an array, yet an object is passed on as it stands: the type is not
  // checked.
  EXPECT_EQ(listed.at("enforcement_adapters"), parse(R"({"x":1})"));
  EXPECT_EQ(listed.at("tools").as_array().size(), 1u);
}

TEST(Inventory, DescribeFindsTheFirstObjectOfExactlyThatName) {
  // The bare string "click" comes first but has no name member, so the search goes past it to the
  // object described as "first" and never reaches "second".
  const auto doc = parse(R"({"tools":["click",{"name":"click","description":"first"},
                                      {"name":"click","description":"second"},{"name":"Type"}]})");
  EXPECT_EQ(describe_inventory_tool(doc, "click"),
            parse(R"({"description":"first","input_schema":{"type":"object"},"name":"click"})"));
  // A present key is copied, null included; only a missing one is defaulted.
  EXPECT_EQ(describe_inventory_tool(parse(R"({"tools":[{"name":"drag","description":null,"inputSchema":{"x":1}}]})"),
                                    "drag"),
            parse(R"({"description":null,"input_schema":{"x":1},"name":"drag"})"));
  // The document has "Type" only, so a lookup that ignored case would wrongly find it.
  EXPECT_EQ(describe_inventory_tool(doc, "type"), std::nullopt);
  EXPECT_EQ(describe_inventory_tool(doc, ""), std::nullopt);
  // A document that is an array has no "tools" member and answers none rather than failing.
  EXPECT_EQ(describe_inventory_tool(parse("[]"), "click"), std::nullopt);
}

}  // namespace
}  // namespace quv::runtime
