// A call's per-call target checked and rewritten into the legacy members.

#include "driver/engine/target_arguments.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace quv::engine {
namespace {

TEST(TargetArguments, RefusedOrRewrittenIntoTheLegacyMembers) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* outcome;  // the refusal's text, or the arguments it leaves
  } cases[] = {
      {"click", R"({"target":{"kind":"window","pid":1234,"window_id":65552},"x":1})",
       R"({"pid":1234,"scope":"window","window_id":65552,"x":1})"},
      {"click", R"({"target":{"kind":"desktop","display_id":"primary"}})", R"({"scope":"desktop"})"},
      {"click", R"({"target":{"kind":"window","pid":4294967295,"window_id":18446744073709551615}})",
       R"({"pid":4294967295,"scope":"window","window_id":18446744073709551615})"},
      {"click", R"({"target":null})", "target must be an object"},
      {"double_click", R"({"target":null})", "double_click does not accept a per-call target"},
      {"click", R"({"target":{"kind":"window","pid":1,"window_id":2},"pid":null})",
       "target cannot be combined with legacy scope, pid, or window_id fields"},
      {"click", R"({"target":{}})", "target.kind is required"},
      {"click", R"({"target":{"kind":"Window"}})", "target.kind must be window or desktop"},
      {"click", R"({"target":{"kind":"window","pid":4294967296,"window_id":2}})",
       "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":0,"window_id":2}})", "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":12.0,"window_id":2}})", "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":1,"window_id":0}})", "window target requires a positive window_id"},
      {"click", R"({"target":{"kind":"window","pid":"x","window_id":2,"scope":1}})",
       "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":1,"window_id":2,"scope":1}})",
       "window target accepts only kind, pid, and window_id"},
      {"click", R"({"target":{"kind":"desktop","display_id":""}})", "desktop target requires display_id"},
      {"click", R"({"target":{"kind":"desktop","display_id":"primary","x":1}})",
       "desktop target accepts only kind and display_id"},
      {"click", R"({"target":{"kind":"desktop","display_id":"Primary"}})",
       "this release supports only display_id='primary'"},
      {"list_windows", R"({"scope":"desktop","pid":1})", "desktop scope cannot be combined with pid or window_id"},
      {"click", R"({"scope":"window","pid":1})", R"({"pid":1,"scope":"window"})"},
      {"click", "[]", "[]"},
  };
  for (const auto& c : cases) {
    auto arguments = boost::json::parse(c.arguments);
    auto refused = parse_target_with_legacy_fields(c.tool, arguments);
    if (refused) {
      EXPECT_EQ(*refused->first_text(), c.outcome) << c.tool << " " << c.arguments;
      EXPECT_EQ(velmoran::json::write_sorted(*refused->structured), R"({"code":"invalid_action_target"})");
    } else {
      EXPECT_EQ(velmoran::json::write_sorted(arguments), c.outcome) << c.tool << " " << c.arguments;
    }
  }
}

}  // namespace
}  // namespace quv::engine
