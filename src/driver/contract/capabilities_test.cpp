// The capability ids of a tool: the contract's own first, then the
// built-in table by the exact name, else none.

#include <gtest/gtest.h>

#include "driver/contract/capabilities.hpp"
#include "driver/contract/typed_inputs.hpp"

namespace quv::contract {
namespace {

using Ids = std::vector<std::string>;

TEST(Capabilities, TheContractDecidesThenTheExactNameElseNothing) {
  const auto* click = find_published_contract("click");
  ASSERT_TRUE(click);
  EXPECT_EQ(capability_for_tool("click"), click->capability_ids);
  // The table's row for a tool the contract publishes never decides.
  const auto* regions = find_published_contract("parse_visual_regions");
  ASSERT_TRUE(regions);
  EXPECT_EQ(capability_for_tool("parse_visual_regions"), regions->capability_ids);
  EXPECT_NE(capability_for_tool("parse_visual_regions"), Ids{"screen.perception.visual_regions"});

  EXPECT_EQ(capability_for_tool("history_status"), Ids{"history.status"});
  EXPECT_EQ(capability_for_tool("double_click"), (Ids{"input.pointer.click", "input.pointer.click.left",
                                                      "input.pointer.click.double", "accessibility.element_tokens"}));
  for (const char* unknown : {"Zoom", "zoom ", "", "tool.zoom"}) {
    EXPECT_EQ(capability_for_tool(unknown), Ids{}) << '"' << unknown << '"';
  }

  // Each call hands out a list of its own.
  auto first = capability_for_tool("zoom");
  first.clear();
  EXPECT_EQ(capability_for_tool("zoom"), (Ids{"screen.capture", "screen.capture.window", "screen.capture.region"}));
}

}  // namespace
}  // namespace quv::contract
