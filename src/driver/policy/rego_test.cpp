// Rego policies: what the language subset decides, what it refuses to load,
// and the budget that keeps one evaluation from stalling the driver.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/policy/loading.hpp"
#include "driver/policy/rego.hpp"

namespace quv::policy {
namespace {

class SteppingClock final : public velmoran::time::Clock {
 public:
  [[nodiscard]] Instant now() const override { return now_ += std::chrono::milliseconds(1); }
  std::shared_ptr<void> call_after(Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable Instant now_{};
};

std::string build_error(const std::vector<RegoModuleText>& modules) {
  auto built = compile_rego_policy(modules);
  return built ? "built" : built.error().full();
}

std::string decided(const RegoPolicy& policy, std::string_view tool, std::string_view arguments,
                    const RegoBudget& budget = {}) {
  PolicyDecision d = evaluate_tool_policy(policy, tool, boost::json::parse(arguments), budget);
  switch (d.kind) {
    case PolicyDecision::Kind::allowed: return "allowed";
    case PolicyDecision::Kind::denied: return "denied";
    case PolicyDecision::Kind::failed: return "failed: " + d.text;
  }
  return "";
}

TEST(RegoPolicy, DecidesCallsByTheRuleAllow) {
  struct Case {
    std::string_view module, tool, arguments, outcome;
  };
  const Case cases[] = {
      {"package quv.policy\nallow if input.tool == \"click\"\n", "click", "{}", "allowed"},
      {"package quv.policy\nallow if input.tool == \"click\"\n", "drag", "{}", "denied"},
      {"package other\nallow := true\n", "click", "{}", "denied"},
      {"package quv.policy\nimport rego.v1\ndefault allow := false\nallow if { input.server == \"quv-driver\" }\n",
       "any", "{}", "allowed"},
      {"package quv.policy\nallow := \"yes\" if input.tool == \"x\"\n", "x", "{}",
       "failed: data.quv.policy.allow must evaluate to a boolean, got string \"yes\""},
      // References, iteration and membership.
      {"package quv.policy\nimport future.keywords\nallow if {\n  some p in input.arguments.paths\n  startswith(p, \"/tmp/\")\n}\n",
       "t", R"({"paths":["/etc/x","/tmp/y"]})", "allowed"},
      {"package quv.policy\nallow if {\n  every p in input.arguments.paths { startswith(p, \"/tmp/\") }\n}\n", "t",
       R"({"paths":["/etc/x","/tmp/y"]})", "denied"},
      {"package quv.policy\nallow if {\n  every p in input.arguments.paths { startswith(p, \"/tmp/\") }\n}\n", "t",
       R"({"paths":[]})", "allowed"},
      {"package quv.policy\nallow if { input.arguments.items[i].name == \"b\"; i > 0 }\n", "t",
       R"({"items":[{"name":"a"},{"name":"b"}]})", "allowed"},
      {"package quv.policy\nallow if { input.arguments.items[_] == 3 }\n", "t", R"({"items":[1,2]})", "denied"},
      {"package quv.policy\nallow if { some k, v in input.arguments; k == \"mode\"; v == \"safe\" }\n", "t",
       R"({"mode":"safe"})", "allowed"},
      {"package quv.policy\nallow if input.tool in {\"click\", \"drag\"}\n", "drag", "{}", "allowed"},
      {"package quv.policy\nallow if not input.arguments.force\n", "t", R"({"force":false})", "allowed"},
      {"package quv.policy\nallow if not input.arguments.force\n", "t", R"({"force":true})", "denied"},
      // Comprehensions, assignments and unification.
      {"package quv.policy\nallow if {\n  names := [n | some item in input.arguments.items; n := lower(item)]\n"
       "  names == [\"a\", \"b\"]\n}\n",
       "t", R"({"items":["A","B"]})", "allowed"},
      {"package quv.policy\nallow if { count({x | some x in input.arguments.v}) == 2 }\n", "t", R"({"v":[1,1.0,2]})",
       "allowed"},
      {"package quv.policy\nallow if { o := {k: v | some k, v in input.arguments}; o.a == 1 }\n", "t", R"({"a":1})",
       "allowed"},
      {"package quv.policy\nallow if { x = input.arguments.n; x >= 3; 5 = x }\n", "t", R"({"n":5})", "allowed"},
      {"package quv.policy\nallow if { input.arguments.n = y; y != 4 }\n", "t", R"({"n":4})", "denied"},
      {"package quv.policy\nallow if {\n  input.tool in [\n    \"click\",\n    \"drag\",\n  ]\n  count(\n    input.arguments\n  ) == 0\n}\n",
       "drag", "{}", "allowed"},
      // Rules of the package and of others, through data.
      {"package quv.policy\nsafe_tools := {\"click\", \"scroll\"}\nallow if safe_tools[input.tool]\n", "scroll", "{}",
       "allowed"},
      {"package quv.policy\nallow if data.lists.ok[input.tool]\n", "click", "{}", "allowed"},
      // Built-ins.
      {"package quv.policy\nallow if regex.match(`^[a-z_]+$`, input.tool)\n", "click_2", "{}", "denied"},
      {"package quv.policy\nallow if { endswith(input.arguments.f, \".txt\"); contains(input.arguments.f, \"/\") }\n",
       "t", R"({"f":"/a.txt"})", "allowed"},
      {"package quv.policy\nallow if upper(input.arguments.s) == \"\xC3\x89T\xC3\x89\"\n", "t",
       R"({"s":"\u00e9t\u00e9"})", "allowed"},
      {"package quv.policy\nallow if object.get(input.arguments, [\"a\", \"b\"], 0) == 2\n", "t", R"({"a":{"b":2}})",
       "allowed"},
      {"package quv.policy\nallow if object.get(input.arguments, \"missing\", \"d\") == \"d\"\n", "t", "{}", "allowed"},
      {"package quv.policy\nallow if { is_string(input.arguments.s); not is_number(input.arguments.s); is_null(null) }\n",
       "t", R"({"s":"x"})", "allowed"},
      {"package quv.policy\nallow if count(input.arguments.s) == 2\n", "t", R"({"s":"\u00e9\u00e9"})", "allowed"},
      // A built-in given the wrong kind leaves its expression undefined.
      {"package quv.policy\nallow if startswith(input.arguments.path, \"/tmp\")\n", "t", R"({"path":5})", "denied"},
      // The engine's members are not part of the input.
      {"package quv.policy\nallow if { not input.arguments._session_id; count(input.arguments) == 1; input.arguments.x._keep }\n",
       "t", R"({"_session_id":"s","x":{"_keep":1}})", "allowed"},
      // Faults of the policy refuse the call.
      {"package quv.policy\nallow := input.arguments.v[_]\n", "t", R"({"v":[true,false]})",
       "failed: complete rule data.quv.policy.allow produced more than one value"},
      {"package quv.policy\nallow if { o := {\"k\": v | some v in input.arguments.v}; o }\n", "t", R"({"v":[1,2]})",
       "failed: line 2: object key \"k\" has more than one value"},
  };
  const std::vector<RegoModuleText> lists{{"lists.rego", "package lists\nok := {\"click\": true}\n"}};
  for (const auto& c : cases) {
    std::vector<RegoModuleText> modules = lists;
    modules.push_back({"p.rego", std::string(c.module)});
    auto policy = compile_rego_policy(modules);
    ASSERT_TRUE(policy) << c.module << "\n" << policy.error().full();
    EXPECT_EQ(decided(**policy, c.tool, c.arguments), c.outcome) << c.module;
  }
}

TEST(RegoPolicy, RefusesWhatItCannotBuildNamingFileAndLine) {
  struct Case {
    std::string module;
    std::string_view error;
  };
  const Case cases[] = {
      {"package quv.policy\ndefault allow := 1\n", "data.quv.policy.allow must evaluate to a boolean, got number 1"},
      {"package quv.policy\nallow := {\"a\": [1, set()]}\n",
       "data.quv.policy.allow must evaluate to a boolean, got object {\"a\": [1, set()]}"},
      {"package quv.policy\nallow if {\n  input.tool ==\n}\n", "failed to load Rego policy p.rego: line 3: unexpected the end of the line; expected a term"},
      {"package quv.policy\nallow if input.x with input as {}\n", "failed to load Rego policy p.rego: line 2: `with` is not supported"},
      {"package quv.policy\nallow if false\nelse := true\n", "failed to load Rego policy p.rego: line 3: `else` is not supported"},
      {"package quv.policy\nf(x) := x\n", "failed to load Rego policy p.rego: line 2: functions are not supported"},
      {"package quv.policy\nallowed[x] { x := 1 }\n", "failed to load Rego policy p.rego: line 2: partial rules (`allowed[...]`) are not supported"},
      {"package quv.policy\nallow if count(input.arguments) + 1 > 2\n",
       "failed to load Rego policy p.rego: line 2: the operator `+` is not supported"},
      {"package quv.policy\nallow if sprintf(\"%d\", [1])\n",
       "failed to load Rego policy p.rego: line 2: the function `sprintf` is not supported"},
      {"package quv.policy\nallow if count(1, 2)\n", "failed to load Rego policy p.rego: line 2: `count` takes 1 argument"},
      {"package quv.policy\nimport data.lists\n", "failed to load Rego policy p.rego: line 2: import of `data.lists` is not supported; only rego.v1 and future.keywords are"},
      {"package quv.policy\nallow if x > 1\n", "failed to load Rego policy p.rego: line 2: var x is unsafe"},
      {"package quv.policy\nallow if regex.match(\"(?=a)\", input.tool)\n",
       "failed to load Rego policy p.rego: line 2: invalid regex pattern: invalid perl operator: (?="},
      {"package quv.policy\ndefault allow := false\ndefault allow := true\n",
       "failed to load Rego policy p.rego: line 3: rule data.quv.policy.allow has more than one default"},
      {"package quv.policy\nallow if { x := 1; x := 2 }\n", "failed to load Rego policy p.rego: line 2: var x assigned above"},
      {"package quv.policy\nallow if {\n  some x in [1]\n  some x in [2]\n}\n",
       "failed to load Rego policy p.rego: line 4: var x declared above"},
      {"package quv.policy\nallow if a\na if b\nb if a\n", "failed to validate data.quv.policy.allow: rule data.quv.policy.a depends on itself"},
      {"allow := true\n", "failed to load Rego policy p.rego: line 1: a module begins with `package`"},
      {"package quv.policy\nallow if \"unclosed\n", "failed to load Rego policy p.rego: line 2: a string is not closed on its line"},
      {"package quv.policy\nallow if input.x @ 1\n", "failed to load Rego policy p.rego: line 2: unexpected character `@`"},
      {"package quv.policy\nallow if count(" + std::string(70, '[') + "1" + std::string(70, ']') + ") > 0\n",
       "failed to load Rego policy p.rego: line 2: terms nest too deeply"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error({{"p.rego", c.module}}), c.error) << c.module;

  // Modules of one package add up; the first that fails is named.
  EXPECT_EQ(build_error({{"a.rego", "package quv.policy\nallow if ok\n"}, {"b.rego", "package quv.policy\nok := true\n"}}),
            "built");
  EXPECT_EQ(build_error({{"a.rego", "package quv.policy\nallow if ok\n"}, {"b.rego", "package quv.policy\nok :=\n"}}),
            "failed to load Rego policy b.rego: line 2: unexpected the end of the line; expected a term");
}

TEST(RegoPolicy, AFolderCompilesItsModulesInNameOrder) {
  velmoran::test_support::TempDir dir;
  const auto folder = dir.path() / "policy";
  std::filesystem::create_directories(folder / "d.rego");
  auto write = [&](const char* name, std::string_view text) { std::ofstream(folder / name) << text; };
  write("notes.yaml", "not: [a policy\n");
  write("d.rego/inner.rego", "package quv.policy\nbroken(\n");
  auto failure = [&] {
    auto slot = load_policy_path(folder);
    const auto* failed = std::get_if<PolicyLoadFailed>(&slot);
    return failed ? failed->text : std::string("loaded");
  };
  const std::string broken = "package quv.policy\nallow if (\n";
  write("b.rego", broken);
  write("A.rego", broken);
  write("c.REGO", broken);
  EXPECT_TRUE(failure().starts_with("failed to load Rego policy " + (folder / "A.rego").string() + ": line 3")) << failure();
  write("A.rego", "package quv.policy\nallow if input.tool == \"click\"\n");
  EXPECT_TRUE(failure().starts_with("failed to load Rego policy " + (folder / "b.rego").string() + ": ")) << failure();
  write("b.rego", "package quv.policy\nallow if input.tool == \"drag\"\n");
  EXPECT_TRUE(failure().starts_with("failed to load Rego policy " + (folder / "c.REGO").string() + ": ")) << failure();
  write("c.REGO", "package quv.policy\nallow if scroll_ok\nscroll_ok if input.tool == \"scroll\"\n");
  ASSERT_EQ(failure(), "loaded");
  const auto slot = load_policy_path(folder);
  const auto& policy = *std::get<std::shared_ptr<const RegoPolicy>>(std::get<LoadedPolicy>(slot).compiled);
  for (auto tool : {"click", "drag", "scroll"}) EXPECT_EQ(decided(policy, tool, "{}"), "allowed") << tool;
  EXPECT_EQ(decided(policy, "type_text", "{}"), "denied");
}

TEST(RegoPolicy, AnEvaluationOverItsBudgetFailsAloneAndTheNextRuns) {
  auto policy = compile_rego_policy({{"p.rego", R"(package quv.policy
allow if {
  input.tool == "t"
  triples := [[a, b, c] | some a in input.arguments.n; some b in input.arguments.n; some c in input.arguments.n]
  count(triples) > 0
}
)"}});
  ASSERT_TRUE(policy) << policy.error().full();
  std::string many = "{\"n\":[0";
  for (int i = 1; i < 100; ++i) many += "," + std::to_string(i);
  many += "]}";
  // A clock that stands still, so a loaded machine cannot run out the time first.
  const velmoran::test_support::ManualClock still;
  const RegoBudget counted{.clock = &still};
  EXPECT_EQ(decided(**policy, "t", many, counted), "failed: the Rego policy took more than 200000 evaluation steps");
  EXPECT_EQ(decided(**policy, "t", R"({"n":[1,2]})"), "allowed");

  // Time runs out too: this clock moves a millisecond each time it is read.
  SteppingClock clock;
  const RegoBudget timed{.steps = 1'000'000'000, .time = std::chrono::milliseconds(50), .clock = &clock};
  EXPECT_EQ(decided(**policy, "t", many, timed), "failed: the Rego policy took longer than 50 ms to evaluate");
  EXPECT_EQ(decided(**policy, "t", R"({"n":[1,2]})", timed), "allowed");
}

}  // namespace
}  // namespace quv::policy
