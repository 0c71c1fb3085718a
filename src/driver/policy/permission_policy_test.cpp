// The policy check every call goes through, over YAML policies compiled
// from real files, and the load states the slots can be in.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "base/test_support.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::policy {
namespace {

PermissionPolicy yaml(std::string_view text) {
  auto compiled = compile_yaml_policy(text);
  if (auto* error = std::get_if<std::string>(&compiled)) {
    ADD_FAILURE() << *error;
    return PolicyFailedToLoad{*error};
  }
  return std::get<YamlPolicy>(std::move(compiled));
}

std::string outcome(const PolicySlots& slots, std::string_view tool, std::string_view arguments) {
  auto error = check_tool_policies(slots, tool, boost::json::parse(arguments));
  return error ? error->display() : "allowed";
}

TEST(ToolPolicies, YamlListsRulesAndSlotsDecideEachCall) {
  const PermissionPolicy launch_rules = yaml(R"(
allowed_tools: [list_apps]
allow_rules:
  - tool: launch_app
    arguments:
      app: {equals: calc}
  - tool: launch_app
    arguments:
      app: {one_of: [calc, "5"]}
      path: {prefix: /usr/, optional: true}
)");
  const PermissionPolicy deny_kill = yaml("denied_tools: [kill_app, run_steps]\n");
  const PermissionPolicy everything_else = yaml("allowed_tools: [kill_app, run_steps, launch_app]\n");
  struct Case {
    PolicySlots slots;
    std::string_view tool, arguments, expected;
  };
  const Case cases[] = {
      {{}, "kill_app", "{}", "allowed"},
      {{yaml(""), {}}, "click", "{}", "Permission denied: managed policy: tool 'click' is not allowed by the YAML policy"},
      {{deny_kill, everything_else}, "kill_app", "{}", "Permission denied: managed policy: tool 'kill_app' is explicitly denied"},
      // The alias is decided, and named, as its successor.
      {{{}, deny_kill}, "run_actions", "{}", "Permission denied: user policy: tool 'run_steps' is explicitly denied"},
      {{launch_rules, {}}, "list_apps", "[]", "allowed"},
      {{launch_rules, {}}, "launch_app", R"({"app":"5"})", "allowed"},
      {{launch_rules, {}}, "launch_app", R"({"app":5})",
       "Permission denied: managed policy: tool 'launch_app' argument constraints were not satisfied: "
       "argument 'app' must equal \"calc\"; argument 'app' must be one of [\"calc\",\"5\"]"},
      {{launch_rules, {}}, "launch_app", R"({"_session_id":"s"})",
       "Permission denied: managed policy: tool 'launch_app' argument constraints were not satisfied: "
       "missing required argument 'app'; missing required argument 'app'"},
      {{launch_rules, {}}, "launch_app", R"({"app":"calc","path":"/opt/x"})", "allowed"},
      {{launch_rules, {}}, "launch_app", "[1]",
       "Permission denied: managed policy: tool 'launch_app' argument constraints were not satisfied: "
       "arguments must be a JSON object; arguments must be a JSON object"},
      {{PolicyFailedToLoad{"m.yaml: broken"}, PolicyFailedToLoad{"u.yaml: broken"}}, "list_apps", "{}",
       "Policy loading error: managed policy: m.yaml: broken"},
      {{{}, PolicyFailedToLoad{"u.yaml: broken"}}, "anything", "{}", "Policy loading error: user policy: u.yaml: broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.slots, c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments;
}

TEST(ToolPolicies, ConstraintsNeverSeeInternalMembers) {
  const PolicySlots slots{yaml("allow_rules:\n  - tool: click\n    arguments:\n      _session_id: {optional: true, equals: x}\n"), {}};
  EXPECT_EQ(outcome(slots, "click", R"({"_session_id":"other"})"), "allowed");
}

TEST(ToolPolicies, FilesLoadOrFailWithTheirText) {
  velmoran::test_support::TempDir dir;
  auto write = [&](const std::string& name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  // UTF-16 with a byte-order mark, as some editors save.
  std::string utf16 = "\xFF\xFE";
  for (char ch : std::string_view("denied_tools: [click]\n")) utf16 += std::string{ch, '\0'};
  auto loaded = load_permission_policy_file(write("utf16.yaml", utf16));
  ASSERT_TRUE(std::holds_alternative<YamlPolicy>(loaded));
  EXPECT_TRUE(std::get<YamlPolicy>(loaded).denied.contains("click"));

  struct Case {
    std::string file;
    std::string_view bytes, error;
  };
  const Case cases[] = {
      {"dup.yaml", "denied_tools: [a]\ndenied_tools: [b]\n", "duplicate key"},
      {"empty_name.yaml", "allowed_tools: [\"\"]\n", "YAML tool lists cannot contain an empty tool name"},
      {"rule.yaml", "allow_rules:\n  - arguments: {}\n", "YAML allow rule has an empty tool name"},
      {"key.yaml", "deny: [a]\n", "at /: unknown key 'deny'; expected denied_tools, allowed_tools or allow_rules"},
      {"bad.yaml", "denied_tools: [a\n", "the YAML policy could not be read"},
  };
  for (const auto& c : cases) {
    auto policy = load_permission_policy_file(write(c.file, c.bytes));
    const auto* failed = std::get_if<PolicyFailedToLoad>(&policy);
    ASSERT_TRUE(failed) << c.file;
    EXPECT_NE(failed->error.find(c.error), std::string::npos) << failed->error;
  }
  auto missing = load_permission_policy_file((dir.path() / "absent.yaml").string());
  EXPECT_TRUE(std::holds_alternative<PolicyFailedToLoad>(missing));

  // Rego waits for its evaluator: every call fails closed with a text saying so.
  const PolicySlots rego{load_permission_policy_file(write("p.rego", "package quv.policy\n")), {}};
  EXPECT_EQ(outcome(rego, "click", "{}"),
            "Policy evaluation error: managed policy: this driver cannot evaluate Rego policies yet; write the "
            "policy in YAML");
}

}  // namespace
}  // namespace quv::policy
