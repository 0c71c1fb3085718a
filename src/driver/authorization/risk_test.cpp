// The reviewed risk map and the class table's lookups.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/test_support.hpp"
#include "driver/authorization/risk.hpp"

namespace quv::authorization {
namespace {

// Checks class, enforcement and sensitivity together. page, browser_dialog and check_permissions
// stand in the table only with a bracketed note, so their active result depends on the shortened
// names. The last three cases are misses: wrong case, a tool only in a row that is not exposed,
// and a mere prefix of get_window_state.
TEST(RiskMap, ProfilesOfTools) {
  struct Case {
    const char* tool;
    const char* profile;
  };
  const Case cases[] = {
      {"click", "r1 active"},
      {"page", "r3 active sensitive"},
      {"get_window_state", "r3 active sensitive"},
      {"browser_dialog", "r3 active sensitive"},
      {"check_permissions", "r2 active sensitive"},
      {"run_script", "r1 metadata_only"},
      {"get_guide", "r0 metadata_only"},
      {"Click", "unclassified metadata_only"},
      {"microphone", "unclassified metadata_only"},
      {"get_window", "unclassified metadata_only"},
  };
  for (const auto& c : cases) {
    const auto p = tool_risk_profile(c.tool);
    // Joining the three fields into one text makes a failure show the whole profile.
    const std::string shown = std::string(risk_class_name(p.risk_class)) + " " +
                              std::string(risk_enforcement_name(p.enforcement)) +
                              (p.operation_sensitive ? " sensitive" : "");
    EXPECT_EQ(shown, c.profile) << c.tool;
  }
}

TEST(RiskMap, TheClassTable) {
  // An assertion that stops the test, because the next check indexes row 13.
  ASSERT_EQ(capability_class_table().size(), 16u);
  // Compares addresses, so the lookup must return the table's own row and not a copy.
  EXPECT_EQ(find_adapter("clipboard"), &capability_class_table()[13]);
  // Both misses have an acceptable length, 9 and 10 characters, so it is the exact comparison that
  // rejects them.
  EXPECT_EQ(find_adapter("Clipboard"), nullptr);
  EXPECT_EQ(find_adapter("clipboard "), nullptr);
  // Sixteen rows less devices and shell_and_network.
  EXPECT_EQ(adapters_with_effective_enforcement(PermissionMode::bounded, RiskEnforcement::active).size(), 14u);
  EXPECT_EQ(adapters_with_effective_enforcement(PermissionMode::bounded, RiskEnforcement::not_exposed),
            (std::vector<std::string_view>{"devices", "shell_and_network"}));
  EXPECT_TRUE(adapters_with_enforcement(RiskEnforcement::metadata_only).empty());
  using P = ProfileBehaviorClass;
  using E = ModeEnforcement;
  const P profiles[] = {P::routine, P::grant_in_standard, P::bounded_or_unrestricted, P::unrestricted_only, P::denied};
  // Rows follow profiles above; columns are standard, bounded and unrestricted, as the loop reads
  // them.
  const E expected[][3] = {{E::allow, E::manifest, E::allow},
                           {E::require_grant, E::manifest, E::allow},
                           {E::deny, E::manifest, E::allow},
                           {E::deny, E::deny, E::allow},
                           {E::deny, E::deny, E::deny}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(mode_enforcement(profiles[i], PermissionMode::standard), expected[i][0]) << i;
    EXPECT_EQ(mode_enforcement(profiles[i], PermissionMode::bounded), expected[i][1]) << i;
    EXPECT_EQ(mode_enforcement(profiles[i], PermissionMode::unrestricted), expected[i][2]) << i;
  }
}

// Compares the whole inventory with a stored text, so a changed, added or moved table row shows up
// here.
TEST(RiskMap, TheInventoryWritesEveryRowInTableOrder) {
  // One row per line, keys in byte order at every level.
  std::string written;
  const boost::json::value inventory = enforcement_adapter_inventory();
  for (const auto& row : inventory.as_array()) written += velmoran::json::serialize(row) + "\n";
  const auto golden =
      std::filesystem::path(::velmoran::test_support::source_dir()) / "tests/fixtures/driver_authorization/adapter_inventory.jsonl";
  EXPECT_EQ(written, velmoran::test_support::golden_text(golden, written));
}

}  // namespace
}  // namespace quv::authorization
