// Driver descriptors taken from the contract, and the adjustment of a
// tool's input document before it is listed or judges arguments.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/descriptors.hpp"
#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

TEST(ContractDescriptors, TheLiveToolsTakeTheirEntryWhole) {
  // These eleven entries carry the live documents. One downgraded to a portable subset would stop
  // the test program inside `contract_tool_descriptor`.
  for (auto name : {"start_session", "end_session", "list_sessions", "get_session",
                    "clipboard_read", "clipboard_write", "set_agent_cursor_theme",
                    "get_agent_cursor_state", "set_agent_cursor_motion", "set_agent_cursor_enabled",
                    "parse_visual_regions"}) {
    const auto* entry = find_contract_tool(name);
    ASSERT_TRUE(entry) << name;
    const auto* d = contract_tool_descriptor(name);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(*d, (DriverToolDescriptor{entry->name, entry->description, entry->input_schema,
                                        entry->annotations}));
    // Compares addresses, not contents: the second call must return the stored object.
    EXPECT_EQ(d, contract_tool_descriptor(name)) << "built once";
  }
  // No catalogue entry goes by this name, which gives null. An entry that exists but is only a
  // subset ends the program, as the death test shows.
  EXPECT_EQ(contract_tool_descriptor("double_click"), nullptr);

  // Four callers ask at the same time, and all must receive the same address.
  auto seen = test::answers_of_concurrent_first_callers(4, [] { return contract_tool_descriptor("list_sessions"); });
  for (const auto* d : seen) EXPECT_EQ(d, seen.front());
}

TEST(ContractDescriptorsDeathTest, APortableSubsetCannotStandForTheLiveTool) {
  EXPECT_DEATH(tool_descriptor_from_contract(*find_contract_tool("click")),
               "portable subset contracts cannot replace live runtime schemas");
}

TEST(LiveInputSchema, GainsSessionRevisionAndTheContractsTarget) {
  // The engine's own wording has no line break. The clipboard entry's wording has one, so the two
  // can be told apart below.
  const std::string one_line =
      "For multi-call work, prefer a short public session label and repeat it on every call that "
      "accepts it.";
  auto patched = [](std::string_view tool, std::string_view schema) {
    return patch_live_input_schema(tool, boost::json::parse(schema));
  };
  // Boost.JSON objects keep insertion order, so the expected key strings also fix the order in
  // which members are added.
  auto keys = [](const boost::json::value& v) {
    std::string out;
    for (const auto& m : v.at("properties").as_object()) out += std::string(m.key()) + " ";
    return out;
  };

  // This entry already describes `session`, and the tool is on neither name list, so the patch
  // must change nothing.
  auto clipboard = patch_live_input_schema("clipboard_read", find_contract_tool("clipboard_read")->input_schema);
  EXPECT_EQ(clipboard, find_contract_tool("clipboard_read")->input_schema);
  EXPECT_NE(clipboard.at_pointer("/properties/session/description").as_string().find('\n'),
            std::string::npos);

  auto closed = patched("list_apps", R"({"type":"object","additionalProperties":false,"properties":{}})");
  EXPECT_EQ(closed.at_pointer("/properties/session/description").as_string(), one_line);
  EXPECT_EQ(closed.at_pointer("/properties/session/type"), "string");
  EXPECT_FALSE(closed.as_object().contains("required"));
  // Three kinds of open document: no `additionalProperties`, true, and an empty schema. None may
  // gain a `session`.
  for (auto open : {R"({"type":"object","properties":{}})",
                    R"({"type":"object","additionalProperties":true,"properties":{}})",
                    R"({"type":"object","additionalProperties":{},"properties":{}})"}) {
    EXPECT_EQ(keys(patched("list_apps", open)), "") << open;
  }

  // "click" is on both lists, so the revision is added first and the target after it. The document
  // is open, hence no `session`.
  auto click = patched("click", R"({"type":"object","properties":{"x":{"type":"number"}}})");
  EXPECT_EQ(keys(click), "x ui_tree_revision target ");
  EXPECT_EQ(click.at_pointer("/properties/ui_tree_revision/minimum"), 0);
  EXPECT_EQ(click.at_pointer("/properties/target"),
            find_contract_tool("click")->input_schema.at_pointer("/properties/target"));

  // Each of these tools is on one list only: "move_cursor" gains just the target, "set_value" just
  // the revision. "double_click" keeps its own `target`, since the contract's is not meant for it.
  EXPECT_EQ(keys(patched("move_cursor", R"({"properties":{}})")), "target ");
  EXPECT_EQ(keys(patched("set_value", R"({"properties":{}})")), "ui_tree_revision ");
  EXPECT_EQ(keys(patched("double_click", R"({"properties":{"target":{}}})")), "target ui_tree_revision ");
  EXPECT_EQ(patched("double_click", R"({"properties":{"target":{"type":"string"}}})")
                .at_pointer("/properties/target"),
            boost::json::parse(R"({"type":"string"})"));

  // Both members are already present with the wrong type, and they fare differently: `target` is
  // replaced by the contract's, while `ui_tree_revision` stays a string.
  auto scroll = patched("scroll", R"({"properties":{"target":{"type":"string"},"ui_tree_revision":{"type":"string"}}})");
  EXPECT_EQ(scroll.at_pointer("/properties/target"),
            find_contract_tool("scroll")->input_schema.at_pointer("/properties/target"));
  EXPECT_EQ(scroll.at_pointer("/properties/ui_tree_revision/type"), "string");

  // Without an object under "properties" there is nowhere to add members, so even a closed
  // document for "click" comes back equal to its input.
  for (auto unchanged : {R"({"type":"object","additionalProperties":false})",
                         R"({"additionalProperties":false,"properties":[]})", "true", R"("click")",
                         "null", "[1]"}) {
    EXPECT_EQ(patched("click", unchanged), boost::json::parse(unchanged)) << unchanged;
  }
  // The lists overlap without either containing the other, and these two tools mark the
  // difference.
  EXPECT_TRUE(accepts_per_call_target("move_cursor"));
  EXPECT_FALSE(accepts_per_call_target("right_click"));
  EXPECT_TRUE(is_revision_checked_tool("right_click"));
  EXPECT_FALSE(is_revision_checked_tool("move_cursor"));
}

}  // namespace
}  // namespace quv::contract
