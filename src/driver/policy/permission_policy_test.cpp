// The verdict of both slots on calls and listings.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::policy {
namespace {

// Puts YAML text through the real compiler and wraps the result as a loaded slot, so the tests
// cover parsing as well as judging. The error text is only read when the expectation fails.
PolicySlot yaml(std::string_view text) {
  auto compiled = compile_yaml_policy(text);
  EXPECT_TRUE(compiled) << compiled.error().full();
  return LoadedPolicy{"", std::make_shared<const YamlPolicy>(std::move(*compiled))};
}

PolicySlot rego(std::string_view module) {
  auto compiled = validate_rego_policy({{"p.rego", std::string(module)}});
  EXPECT_TRUE(compiled) << compiled.error().full();
  return LoadedPolicy{"", *compiled};
}

// Flattens a verdict to one string, so a table row can check the kind of refusal, the slot it came
// from and the reason in a single comparison.
std::string verdict(const PolicySlots& slots, std::string_view tool, std::string_view arguments) {
  auto v = check_tool_policies(slots, tool, boost::json::parse(arguments));
  return v.allowed() ? "allowed" : v.display();
}

// In each pair of slots the managed policy is written first and the user policy second.
TEST(ToolPolicies, LoadFailuresComeFirstThenManagedThenUser) {
  const PolicySlot none = PolicyNotConfigured{};
  const PolicySlot allow_all = yaml("allow: [click, type_text, run_steps]\n");
  const PolicySlot deny_click = yaml("allow: [type_text]\ndeny: [click]\n");
  // Calls to type_text_chars are judged under the name type_text. A rule that spells the older
  // name therefore matches nothing, and the refusal names type_text.
  const PolicySlot old_name = yaml("allow: [type_text_chars]\n");
  const PolicySlot nothing_allowed = yaml("allow: []\n");
  const PolicySlot deny_steps = yaml("allow: [click]\ndeny: [run_steps]\n");
  // The two rules tell a removed argument from a checked one. Click passes with "y", which is not
  // in the list, because the optional argument looks absent. Drag is refused even with the listed
  // "x", because its required argument looks missing.
  const PolicySlot session_rule = yaml("allow:\n  - tool: click\n    constraints: {_session_id: {optional: true, allowed: [x]}}\n"
                                       "  - tool: drag\n    constraints: {_session_id: {allowed: [x]}}\n");
  const PolicySlot managed_broken = PolicyLoadFailed{"failed to parse YAML policy /etc/m.yaml"};
  const PolicySlot user_broken = PolicyLoadFailed{"failed to load Rego policy /home/u/p.rego"};
  struct Case {
    PolicySlots slots;
    std::string_view tool, arguments, verdict;
  };
  // The row with deny_click and user_broken fixes the order: the managed policy alone would deny
  // the click, yet the load failure of the later slot is what gets reported.
  const Case cases[] = {
      {{none, none}, "kill_app", "{}", "allowed"},
      {{allow_all, deny_click}, "click", "{}", "Permission denied: user policy: tool 'click' is explicitly denied"},
      {{deny_click, allow_all}, "click", "{}", "Permission denied: managed policy: tool 'click' is explicitly denied"},
      {{deny_click, user_broken}, "click", "{}",
       "Policy loading error: user policy: failed to load Rego policy /home/u/p.rego"},
      {{managed_broken, user_broken}, "click", "{}",
       "Policy loading error: managed policy: failed to parse YAML policy /etc/m.yaml"},
      {{deny_click, none}, "type_text_chars", "{}", "allowed"},
      {{old_name, none}, "type_text_chars", "{}",
       "Permission denied: managed policy: tool 'type_text' is not allowed by the YAML policy"},
      {{none, allow_all}, "run_actions", "{}", "allowed"},
      {{deny_steps, none}, "run_actions", "{}", "Permission denied: managed policy: tool 'run_steps' is explicitly denied"},
      {{none, nothing_allowed}, "get_config", "{}",
       "Permission denied: user policy: tool 'get_config' is not allowed by the YAML policy"},
      // The engine's own members never reach a policy.
      {{session_rule, none}, "click", R"({"_session_id":"y"})", "allowed"},
      {{session_rule, none}, "drag", R"({"_session_id":"x"})",
       "Permission denied: managed policy: tool 'drag' argument constraints were not satisfied: "
       "missing required argument '_session_id'"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.slots, c.tool, c.arguments), c.verdict) << c.tool;
}

TEST(ToolPolicies, RegoPoliciesJudgeCallsOnTheirArgumentsAndListingsOnNone) {
  // The scroll rule gives a string only when the tool is scroll. Validation probes with an empty
  // tool, falls to the default false and accepts the module, so the wrong type first shows when a
  // call is judged.
  const PolicySlot with_target = rego(R"(package quv.policy
default allow := false
allow if { input.tool == "click"; input.arguments.target }
allow if { input.tool == "type_text"; not input.arguments._session_id }
allow if { input.tool == "drag"; input.arguments.how == 1 }
allow := "maybe" if input.tool == "scroll"
)");
  const PolicySlots managed{with_target, {}};
  struct Case {
    std::string_view tool, arguments, verdict;
  };
  const Case cases[] = {
      {"click", R"({"target":"w1"})", "allowed"},
      {"click", "{}", "Permission denied: managed policy: tool 'click' is not allowed by the Rego policy"},
      {"type_text_chars", R"({"_session_id":"s","text":"x"})", "allowed"},
      {"scroll", "{}",
       "Policy evaluation error: managed policy: data.quv.policy.allow must evaluate to a boolean, got string \"maybe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(managed, c.tool, c.arguments), c.verdict) << c.tool;
  // The user policy is not asked once the managed one refused.
  const PolicySlots both{with_target, yaml("deny: [drag]\n")};
  // Both policies refuse this call, so the text shows which one answered.
  EXPECT_EQ(verdict(both, "drag", R"({"how":2})"),
            "Permission denied: managed policy: tool 'drag' is not allowed by the Rego policy");
  // With how equal to 1 the managed policy allows, and the user policy gets its turn.
  EXPECT_EQ(verdict(both, "drag", R"({"how":1})"), "Permission denied: user policy: tool 'drag' is explicitly denied");

  // Listings ask with no arguments: click needs one and is hidden.
  std::vector<std::string> shown;
  // Only type_text_chars survives: its rule asks for the absence of an argument. Drag lacks how,
  // and scroll fails with a string, which hides a tool just as a denial does.
  for (auto tool : {"click", "type_text_chars", "drag", "scroll"}) {
    if (tool_visible_under_policies(managed, tool)) shown.emplace_back(tool);
  }
  EXPECT_EQ(shown, std::vector<std::string>{"type_text_chars"});
}

TEST(ToolPolicies, ListingsHideWhatASlotHidesAndEverythingWhenOneFailed) {
  const PolicySlots slots{yaml("allow:\n  - type_text\n  - tool: click\n    constraints: {x: {min: 1, max_length: 1}}\n"), {}};
  std::vector<std::string> shown;
  // Drag is the one name without a rule, so it is the one left out.
  for (auto tool : {"type_text_chars", "type_text", "click", "drag"}) {
    if (tool_visible_under_policies(slots, tool)) shown.emplace_back(tool);
  }
  // A rule lists its tool even when no call could meet it.
  EXPECT_EQ(shown, (std::vector<std::string>{"type_text_chars", "type_text", "click"}));

  // The capture has to exist before the listing call, or the message would not be recorded.
  velmoran::log::Capture capture;
  const PolicySlots failed{{}, PolicyLoadFailed{"failed to read YAML policy /p.yaml"}};
  EXPECT_FALSE(tool_visible_under_policies(failed, "type_text"));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"permission policy failed to load; listing no tools"});
  // With neither slot configured, a name no policy mentions is still listed.
  EXPECT_TRUE(tool_visible_under_policies(PolicySlots{}, "anything"));
}

}  // namespace
}  // namespace quv::policy
