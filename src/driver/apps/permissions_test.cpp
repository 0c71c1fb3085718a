// The permission report's wording: each integrity level by its number, the
// elevation decided by the number alone, and a level that cannot be read
// answered as a report, not an error.

#include <gtest/gtest.h>

#include "driver/apps/permissions.hpp"

namespace quv::apps {
namespace {

TEST(PermissionReport, NamesEachLevelAndElevatesByTheNumber) {
  struct Case {
    std::uint32_t rid;
    std::string_view name;
    bool elevated;
    std::string_view first_line;
  };
  for (const auto& c : std::initializer_list<Case>{
           {0x0000, "Untrusted", false, "Process integrity level: Untrusted (RID 0x0000, non-elevated)"},
           {0x1000, "Low", false, "Process integrity level: Low (RID 0x1000, non-elevated)"},
           {0x2000, "Medium", false, "Process integrity level: Medium (RID 0x2000, non-elevated)"},
           {0x2100, "Medium+", false, "Process integrity level: Medium+ (RID 0x2100, non-elevated)"},
           {0x3000, "High", true, "Process integrity level: High (RID 0x3000, elevated)"},
           {0x4000, "System", true, "Process integrity level: System (RID 0x4000, elevated)"},
           {0x5000, "Unknown", true, "Process integrity level: Unknown (RID 0x5000, elevated)"},
           {0x0abc, "Unknown", false, "Process integrity level: Unknown (RID 0x0ABC, non-elevated)"},
       }) {
    const PermissionReport report{c.rid, true, true, true};
    const auto o = permission_structured(report).as_object();
    EXPECT_EQ(o.at("integrity_level").as_string(), c.name) << c.rid;
    EXPECT_EQ(o.at("integrity_level_rid").to_number<std::uint32_t>(), c.rid) << c.rid;
    EXPECT_EQ(o.at("elevated").as_bool(), c.elevated) << c.rid;
    const auto text = permission_text(report);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
  }
}

TEST(PermissionReport, AnUnreadableLevelIsReportedAsUnavailable) {
  const PermissionReport report{std::nullopt, true, true, true};
  const auto o = permission_structured(report).as_object();
  EXPECT_EQ(o.at("integrity_level").as_string(), "Unavailable");
  EXPECT_TRUE(o.at("integrity_level_rid").is_null());
  EXPECT_FALSE(o.at("elevated").as_bool());
  EXPECT_EQ(permission_text(report),
            "Process integrity level: Unavailable (token query failed)\n"
            "AT-SPI accessibility: available (no special permission needed)\n"
            "XTEST input injection: available");
}

}  // namespace
}  // namespace quv::apps
