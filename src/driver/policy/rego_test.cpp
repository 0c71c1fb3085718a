// Rego policies: what the language decides, what it refuses to load, and
// the budget that keeps one evaluation from stalling the driver. Every
// expected decision is worked out from the language's reference.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <span>

#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/policy/loading.hpp"
#include "driver/policy/rego.hpp"

namespace quv::policy {
namespace {

// A clock that runs on its own readings, so elapsed time is a count of calls to now() and not of
// real time. A time budget can then run out the same way on a fast machine and a slow one.
class SteppingClock final : public velmoran::time::Clock {
 public:
  // The step is taken before the value is returned: the first reading is 1 ms past the zero
  // instant, the second 2 ms. Two readings therefore always differ, and the span between them is
  // the number of readings made since the first.
  [[nodiscard]] Instant now() const override { return now_ += std::chrono::milliseconds(1); }
  // The callback is dropped and no handle is given back, so nothing scheduled on this clock ever
  // fires. What is tested with it has to notice the time by reading now(), not by waiting for a
  // timer.
  std::shared_ptr<void> call_after(Duration, std::function<void()>) override { return nullptr; }

 private:
  // Mutable because now() is const in the interface and yet moves the time on. Nothing guards it,
  // so one clock must not be read from several threads at once.
  mutable Instant now_{};
};

// Turns a build into one string, so that a test can compare the whole message, file and line
// included, with a single equality. A policy that unexpectedly builds shows up as "built" against
// the expected message.
std::string build_error(const std::vector<RegoModuleText>& modules) {
  auto built = validate_rego_policy(modules);
  return built ? "built" : built.error().full();
}

// Runs one call against a policy and puts the decision into the words the tables use. The
// arguments must be well-formed JSON, since boost::json::parse throws on anything else and the
// test then fails on the exception, not on a comparison. Without a budget argument the defaults of
// RegoBudget apply.
std::string decided(const RegoPolicy& policy, std::string_view tool, std::string_view arguments,
                    const RegoBudget& budget = {}) {
  PolicyDecision d = evaluate_tool_policy(policy, tool, boost::json::parse(arguments), budget);
  switch (d.kind) {
    case PolicyDecision::Kind::allowed: return "allowed";
    // The text of a denial is left out, so a table can expect "denied" but cannot pin the reason.
    // Only a failure carries its text into the comparison.
    case PolicyDecision::Kind::denied: return "denied";
    case PolicyDecision::Kind::failed: return "failed: " + d.text;
  }
  // The switch has no default, which lets the compiler point at a kind that is added and not
  // handled. A value that matches no case ends here, and the empty string equals no outcome in the
  // tables, so the test fails.
  return "";
}

// One row of a decision table. The members are views and own nothing, so a row may only be built
// from literals or from views that outlive the table. A std::string put together inside the row
// would be gone before the row is used.
struct Case {
  std::string_view module, tool, arguments, outcome;
};

// Each module beside a second one, package lists, that it may read.
void expect_decisions(std::span<const Case> cases) {
  // This module has its own package, so a case reaches it as data.lists.ok and its rules do not
  // mix with those of quv.policy. Cases that read `lists` do not build without it.
  const std::vector<RegoModuleText> lists{{"lists.rego", "package lists\nok := {\"click\": true}\n"}};
  for (const auto& c : cases) {
    // A fresh copy for each case. Pushing onto one shared vector would leave the earlier modules
    // in place, and their `allow` rules would add to those of the case at hand.
    std::vector<RegoModuleText> modules = lists;
    modules.push_back({"p.rego", std::string(c.module)});
    auto policy = validate_rego_policy(modules);
    // An assertion returns from this function, so a module that does not build ends the table
    // there and the later cases are not run. The message after it is evaluated only on failure,
    // which keeps error() from being asked of a policy that was built.
    ASSERT_TRUE(policy) << c.module << "\n" << policy.error().full();
    // The first dereference reaches what the result holds, the second the policy that this points
    // to. A wrong decision is noted and the loop goes on, so one run lists all of them.
    EXPECT_EQ(decided(**policy, c.tool, c.arguments), c.outcome) << c.module << c.arguments;
  }
}

// The decision is the value of data.quv.policy.allow. True allows; false or no value at all
// denies, as when `allow` stands in another package; a value that is not a boolean, or a fault in
// the evaluation, fails the call.
TEST(RegoPolicy, DecidesCallsByTheRuleAllow) {
  // Undefined and faulty are kept apart. startswith given the number 5 has no value, so `allow`
  // does not hold and the call is denied. `allow := input.arguments.v[_]` over [true,false] yields
  // two values for one rule, which is a failure. Numbers compare by value, so the set built from
  // [1,1.0,2] has 2 members. `every` over an empty list holds. Of the underscore names, the
  // top-level _session_id is hidden from the policy while _keep inside x stays visible.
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
  expect_decisions(cases);
}

// Policies as people write them: a table of modules and calls, each
// decision worked out from the language's reference.
TEST(RegoPolicy, TakesTheLanguageAsPoliciesAreWritten) {
  // A set rule with no members is an empty set and not undefined, which is what `count(deny) == 0`
  // rests on. For a click with {} the path is missing, so neither `deny` rule adds a member, the
  // count is 0 and the call is allowed. Typing "my password" adds "no secrets in type_text", the
  // count is 1, and `allow` has no value.
  const std::string_view deny_set = R"(package quv.policy
import rego.v1

deny contains msg if {
  input.tool == "type_text"
  contains(input.arguments.text, "password")
  msg := sprintf("no secrets in %s", [input.tool])
}

deny contains "no root" if startswith(input.arguments.path, "/root")

allow if count(deny) == 0
)";
  // Definitions of safe_path are alternatives: either may hold. In the glob, `*` stops at the
  // delimiter "/" and takes "u", while `**` crosses it and takes "a/b". The `else` branches of
  // `level` are tried in order and the first that holds gives the value: 11 is "high", 7 fails `n
  // > 10` and becomes "mid", 1 falls through to "low". Only 7 is allowed.
  const std::string_view functions = R"(package quv.policy
import rego.v1

safe_path(p) if startswith(p, "/tmp/")
safe_path(p) if glob.match("/home/*/work/**", ["/"], p)

level(n) := "high" if n > 10
else := "mid" if n > 5
else := "low"

allow if { input.tool == "open"; safe_path(input.arguments.path) }
allow if { input.tool == "level"; level(input.arguments.n) == "mid" }
)";
  // Worked rows: with x 1 and y 3, x + y * 2 is 7 and (x + y) * 2 is 8, so the pair fixes the
  // precedence; 10 - 2 - 3 is 5 only when grouped from the left. Dividing by zero is undefined and
  // denies, it does not fail. An object pattern needs exactly its own keys: {"name": n} takes
  // {"name":"x"} but not the same object with "e" added. data.settings is defined by no module
  // here, so `with` can also supply data that does not exist.
  const Case cases[] = {
      // A set of reasons, as most policies deny.
      {deny_set, "type_text", R"({"text":"my password"})", "denied"},
      {deny_set, "type_text", R"({"text":"hello"})", "allowed"},
      {deny_set, "click", R"({"path":"/root/x"})", "denied"},
      {deny_set, "click", "{}", "allowed"},
      {"package quv.policy\nimport rego.v1\ndeny contains sprintf(\"%s has %d items (%.1f%%)\", [\"cart\", 3, 12.5])\n"
       "allow if deny == {\"cart has 3 items (12.5%)\"}\n",
       "t", "{}", "allowed"},
      // The old form of a partial set, and its v1 meaning: an object.
      {"package quv.policy\nok[t] { t := \"click\" }\nallow if ok[input.tool]\n", "click", "{}", "allowed"},
      {"package quv.policy\nimport rego.v1\nok[t] if { t := \"click\" }\nallow if ok == {\"click\": true}\n", "x", "{}",
       "allowed"},
      // Helper functions, several definitions, and `else`.
      {functions, "open", R"({"path":"/tmp/a"})", "allowed"},
      {functions, "open", R"({"path":"/home/u/work/a/b"})", "allowed"},
      {functions, "open", R"({"path":"/home/u/other/a"})", "denied"},
      {functions, "level", R"({"n":7})", "allowed"},
      {functions, "level", R"({"n":11})", "denied"},
      {functions, "level", R"({"n":1})", "denied"},
      {"package quv.policy\nmode := \"ro\" if input.arguments.ro\nelse := \"rw\"\nallow if mode == \"rw\"\n", "t", "{}",
       "allowed"},
      {"package quv.policy\nmode := \"ro\" if input.arguments.ro\nelse := \"rw\"\nallow if mode == \"rw\"\n", "t",
       R"({"ro":true})", "denied"},
      {"package quv.policy\npair([a, b]) := a + b\nallow if pair([2, 3]) == 5\n", "t", "{}", "allowed"},
      // Partial objects.
      {"package quv.policy\nlimits[\"click\"] := 5\nlimits[\"scroll\"] := 10\n"
       "allow if input.arguments.n <= limits[input.tool]\n",
       "click", R"({"n":3})", "allowed"},
      {"package quv.policy\nlimits[\"click\"] := 5\nallow if input.arguments.n <= limits[input.tool]\n", "drag",
       R"({"n":1})", "denied"},
      {"package quv.policy\nby_name[n] := i if { some i, n in input.arguments.v }\nallow if by_name.b == 1\n", "t",
       R"({"v":["a","b"]})", "allowed"},
      // Arithmetic, precedence and set operators.
      {"package quv.policy\nallow if input.arguments.x + input.arguments.y * 2 == 7\n", "t", R"({"x":1,"y":3})", "allowed"},
      {"package quv.policy\nallow if (input.arguments.x + input.arguments.y) * 2 == 8\n", "t", R"({"x":1,"y":3})", "allowed"},
      {"package quv.policy\nallow if input.arguments.n / 2 == 2.5\n", "t", R"({"n":5})", "allowed"},
      {"package quv.policy\nallow if { input.arguments.n % 3 == 1; -input.arguments.n < -3; 10 - 2 - 3 == 5 }\n", "t",
       R"({"n":7})", "allowed"},
      {"package quv.policy\nallow if 1 / 0 == 0\n", "t", "{}", "denied"},
      {"package quv.policy\nallow if { {\"a\", \"b\"} | {\"c\"} == {\"a\", \"b\", \"c\"}; {1, 2, 3} & {2, 3, 4} == {2, 3}; "
       "{1, 2} - {2} == {1} }\n",
       "t", "{}", "allowed"},
      {"package quv.policy\nallow if count({x | some x in [1, 2]} | {3}) == 3\n", "t", "{}", "allowed"},
      // `with` replaces input and data for one expression.
      {"package quv.policy\nis_click if input.tool == \"click\"\nallow if is_click with input.tool as \"click\"\n", "drag",
       "{}", "allowed"},
      {"package quv.policy\nis_click if input.tool == \"click\"\nallow if { is_click with input as {\"tool\": \"click\"}; "
       "not is_click }\n",
       "drag", "{}", "allowed"},
      {"package quv.policy\nblocked := {\"drag\"}\nopen if not blocked[input.tool]\n"
       "allow if open with data.quv.policy.blocked as set()\n",
       "drag", "{}", "allowed"},
      {"package quv.policy\nallow if data.lists.ok.drag with data.lists.ok.drag as true\n", "t", "{}", "allowed"},
      {"package quv.policy\nallow if data.settings.on with data.settings as {\"on\": true}\n", "t", "{}", "allowed"},
      // Imports of data and input.
      {"package quv.policy\nimport data.lists\nallow if lists.ok[input.tool]\n", "click", "{}", "allowed"},
      {"package quv.policy\nimport input.arguments as args\nallow if args.x == 1\n", "t", R"({"x":1})", "allowed"},
      // Destructuring.
      {"package quv.policy\nallow if { [a, b] := split(input.arguments.s, \":\"); a == \"k\"; b == \"v\" }\n", "t",
       R"({"s":"k:v"})", "allowed"},
      {"package quv.policy\nallow if { {\"name\": n} := input.arguments; n == \"x\" }\n", "t", R"({"name":"x"})", "allowed"},
      {"package quv.policy\nallow if { {\"name\": n} := input.arguments; n == \"x\" }\n", "t", R"({"name":"x","e":1})",
       "denied"},
      {"package quv.policy\nallow if { every k, v in input.arguments { is_string(v); k != \"\" } }\n", "t",
       R"({"a":"x","b":"y"})", "allowed"},
      // Faults of the policy refuse the call.
      {"package quv.policy\nf(x) := 1 if x > 0\nf(x) := 2 if x > 1\nallow if f(input.arguments.n) == 1\n", "t", R"({"n":5})",
       "failed: function data.quv.policy.f produced more than one value for the same arguments"},
      {"package quv.policy\np[\"a\"] := 1\np[\"a\"] := 2\nallow if { input.tool == \"t\"; p }\n", "t", "{}",
       "failed: partial object rule data.quv.policy.p produced more than one value for key \"a\""},
  };
  // The last two rows need inputs on which the definitions really clash. For f(5) both x > 0 and x
  // > 1 hold, giving 1 and 2; with n at 1 only the first would hold and there would be no fault.
  // The two values of p["a"] clash whatever the input, but only once `p` is read.
  expect_decisions(cases);
}

// Each built-in on its own, as `allow if <expression>`, true for all.
TEST(RegoPolicy, BuiltInsAnswerAsTheReferenceSays) {
  // The delimiter q is needed because some expressions contain a closing parenthesis followed by a
  // quote, which would end a plain raw string. Backslashes reach Rego as written: "\\s" here is a
  // Rego string holding \s, which is what the regex sees. For globs, an empty delimiter list still
  // stops `*` at a dot, while null lets it cross: "*.github.com" takes "a.b.github.com" only with
  // null.
  const std::string_view holds[] = {
      // strings
      R"q(concat("/", ["a", "b"]) == "a/b")q",
      R"q(concat(",", {"b", "a"}) == "a,b")q",
      R"q(split("a.b.c", ".") == ["a", "b", "c"])q",
      R"q(replace("aXbX", "X", "-") == "a-b-")q",
      R"q(substring("héllo", 1, 3) == "éll")q",
      R"q(substring("abc", 1, -1) == "bc")q",
      R"q(indexof("héllo", "l") == 2)q",
      R"q(indexof("abc", "z") == -1)q",
      R"q(indexof_n("abab", "ab") == [0, 2])q",
      R"q(trim("  x ", " ") == "x")q",
      R"q(trim_left("xxy", "x") == "y")q",
      R"q(trim_right("yxx", "x") == "y")q",
      R"q(trim_prefix("/tmp/x", "/tmp") == "/x")q",
      R"q(trim_suffix("a.txt", ".txt") == "a")q",
      R"q(trim_space("\t x \n") == "x")q",
      R"q(upper("é") == "É")q",
      R"q(lower("ÀB") == "àb")q",
      R"q(format_int(255, 16) == "ff")q",
      R"q(format_int(-5, 2) == "-101")q",
      R"q(strings.count("cheese", "e") == 3)q",
      R"q(strings.reverse("abc") == "cba")q",
      R"q(strings.replace_n({"a": "1", "b": "2"}, "abc") == "12c")q",
      R"q(strings.any_prefix_match("/tmp/x", ["/var", "/tmp"]))q",
      R"q(strings.any_suffix_match(["a.txt", "b.md"], ".md"))q",
      R"q(sprintf("%v|%q|%5s|%-3d|%03d|%x", ["a", "b", "c", 7, 7, 255]) == "a|\"b\"|    c|7  |007|ff")q",
      R"q(sprintf("%s and %s", ["a"]) == "a and %!s(MISSING)")q",
      R"q(sprintf("%v", [[1, {"a": true}]]) == "[1, {\"a\": true}]")q",
      // regular expressions and globs
      R"q(regex.match("^[a-z]+$", "abc"))q",
      R"q(not regex.match("^[a-z]+$", "ab1"))q",
      R"q(regex.is_valid("a+"))q",
      R"q(not regex.is_valid("(a"))q",
      R"q(regex.split(",\\s*", "a, b,c") == ["a", "b", "c"])q",
      R"q(regex.replace("a1b22", "[0-9]+", "#") == "a#b#")q",
      R"q(regex.replace("k=v", "(\\w)=(\\w)", "$2=$1") == "v=k")q",
      R"q(regex.find_n("[0-9]+", "a1b22c333", 2) == ["1", "22"])q",
      R"q(regex.find_all_string_submatch_n("(\\w)=(\\d)", "a=1 b=2", -1) == [["a=1", "a", "1"], ["b=2", "b", "2"]])q",
      R"q(glob.match("/tmp/*", ["/"], "/tmp/a"))q",
      R"q(not glob.match("/tmp/*", ["/"], "/tmp/a/b"))q",
      R"q(glob.match("/tmp/**", ["/"], "/tmp/a/b"))q",
      R"q(glob.match("*.github.com", [], "api.github.com"))q",
      R"q(not glob.match("*.github.com", [], "a.b.github.com"))q",
      R"q(glob.match("*.github.com", null, "a.b.github.com"))q",
      R"q(glob.match("file.{txt,md}", [], "file.md"))q",
      R"q(glob.match("[a-c]?[!x]", [], "bqz"))q",
      R"q(not glob.match("[a-c]?[!x]", [], "bqx"))q",
      R"q(glob.quote_meta("*.txt") == "\\*.txt")q",
      // numbers and aggregates
      R"q(abs(-3) == 3)q",
      R"q(ceil(1.2) == 2)q",
      R"q(floor(-1.5) == -2)q",
      R"q(round(2.5) == 3)q",
      R"q(numbers.range(1, 3) == [1, 2, 3])q",
      R"q(numbers.range(3, 1) == [3, 2, 1])q",
      R"q(numbers.range_step(0, 10, 5) == [0, 5, 10])q",
      R"q(to_number("42") == 42)q",
      R"q(to_number(true) == 1)q",
      R"q(sum([1, 2, 3.5]) == 6.5)q",
      R"q(product([2, 3]) == 6)q",
      R"q(max([3, 1, 2]) == 3)q",
      R"q(min({3, 1}) == 1)q",
      R"q(sort([3, 1, 2]) == [1, 2, 3])q",
      R"q(count({"a": 1}) == 1)q",
      // arrays, objects and sets
      R"q(array.concat([1], [2]) == [1, 2])q",
      R"q(array.slice([1, 2, 3, 4], 1, 3) == [2, 3])q",
      R"q(array.slice([1, 2], 5, 9) == [])q",
      R"q(array.reverse([1, 2]) == [2, 1])q",
      R"q(object.keys({"a": 1, "b": 2}) == {"a", "b"})q",
      R"q(object.remove({"a": 1, "b": 2}, ["a"]) == {"b": 2})q",
      R"q(object.filter({"a": 1, "b": 2}, {"b"}) == {"b": 2})q",
      R"q(object.union({"a": {"x": 1}, "c": 3}, {"a": {"y": 2}, "c": 4}) == {"a": {"x": 1, "y": 2}, "c": 4})q",
      R"q(object.union_n([{"a": 1}, {"b": 2}, {"a": 3}]) == {"a": 3, "b": 2})q",
      R"q(object.get({"a": {"b": 2}}, ["a", "b"], 0) == 2)q",
      R"q(intersection({{1, 2}, {2, 3}}) == {2})q",
      R"q(union({{1}, {2}}) == {1, 2})q",
      // types
      R"q(type_name({}) == "object")q",
      R"q(type_name(set()) == "set")q",
      R"q(type_name(null) == "null")q",
      R"q(is_number(1.5))q",
      R"q(not is_array({1}))q",
      // encodings
      R"q(json.marshal({"b": 1, "a": [true, null]}) == "{\"a\":[true,null],\"b\":1}")q",
      R"q(json.unmarshal("{\"x\":[1]}").x[0] == 1)q",
      R"q(not json.is_valid("[1"))q",
      R"q(base64.encode("hi") == "aGk=")q",
      R"q(base64.decode("aGk=") == "hi")q",
      R"q(base64url.encode("\u00ff") == "w78=")q",
      R"q(base64url.encode_no_pad("\u00ff") == "w78")q",
      R"q(base64url.decode("w78") == "\u00ff")q",
      R"q(urlquery.encode("a b&c") == "a+b%26c")q",
      R"q(urlquery.decode("a+b%26c") == "a b&c")q",
      R"q(urlquery.encode_object({"a": "1", "b": ["2", "3"]}) == "a=1&b=2&b=3")q",
      R"q(hex.encode("hi") == "6869")q",
      R"q(hex.decode("6869") == "hi")q",
      R"q(any([false, true]))q",
      R"q(all([true, true]))q",
  };
  for (auto expression : holds) {
    // Every expression gets a module and a policy of its own, so a failure names exactly one
    // built-in. An expression that is false and one that is undefined both leave `allow` without a
    // value and show as "denied".
    const std::string module = "package quv.policy\nallow if " + std::string(expression) + "\n";
    auto policy = validate_rego_policy({{"p.rego", module}});
    // A built-in that is not known, or is called with the wrong number of arguments, is refused
    // when the policy is built. It therefore stops the test here, before the remaining expressions
    // are tried.
    ASSERT_TRUE(policy) << module << "\n" << policy.error().full();
    // The tool and arguments are fillers, as no expression in the list reads the input.
    EXPECT_EQ(decided(**policy, "t", "{}"), "allowed") << expression;
  }
}

// The input and data a `with` replaces are back for the rest of the body,
// and the rules computed under it are not kept.
TEST(RegoPolicy, WithReachesOnlyItsOwnExpression) {
  // Traced for the tool "real": under the `with`, `tool` is "x" and the first line holds. The
  // second line then needs `tool` computed afresh as "real"; an "x" kept from the first line would
  // not equal input.tool and the call would be denied. The third line shows that the input itself
  // is back.
  auto policy = validate_rego_policy({{"p.rego", R"(package quv.policy
tool := input.tool
allow if {
  tool == "x" with input.tool as "x"
  tool == input.tool
  input.tool == "real"
}
)"}});
  ASSERT_TRUE(policy) << policy.error().full();
  EXPECT_EQ(decided(**policy, "real", "{}"), "allowed");
  // Here the first two lines hold just as before and only the comparison with "real" fails. This
  // shows that the policy reads the caller's tool and does not allow everything.
  EXPECT_EQ(decided(**policy, "other", "{}"), "denied");
}

TEST(RegoPolicy, RefusesWhatItCannotBuildNamingFileAndLine) {
  // Hides the table row of the same name above; this one pairs a module with the message its build
  // must give.
  struct Case {
    // An owning string, unlike the views above, because the row on nesting is concatenated at run
    // time and a view of that temporary would dangle.
    std::string module;
    std::string_view error;
  };
  const Case cases[] = {
      {"package quv.policy\ndefault allow := 1\n", "data.quv.policy.allow must evaluate to a boolean, got number 1"},
      {"package quv.policy\nallow := {\"a\": [1, set()]}\n",
       "data.quv.policy.allow must evaluate to a boolean, got object {\"a\": [1, set()]}"},
      {"package quv.policy\nallow if {\n  input.tool ==\n}\n", "failed to load Rego policy p.rego: line 3: unexpected the end of the line; expected a term"},
      {"package quv.policy\nallow if count(1, 2)\n", "failed to load Rego policy p.rego: line 2: `count` takes 1 argument"},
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
      // Functions, partial rules, imports and `with` that cannot be.
      {"package quv.policy\nallow if foo(1)\n", "failed to load Rego policy p.rego: line 2: the function `foo` is not defined"},
      {"package quv.policy\nf(x) := x\nallow if f(1, 2)\n", "failed to load Rego policy p.rego: line 3: function f takes 1 argument"},
      {"package quv.policy\nf(x) := 1\nallow if f\n",
       "failed to load Rego policy p.rego: line 3: function f is used without its arguments"},
      {"package quv.policy\nf(x) := 1\nf(x, y) := 2\n",
       "failed to load Rego policy p.rego: line 3: function data.quv.policy.f is defined with 1 and with 2 arguments"},
      {"package quv.policy\np contains 1\np := 2\n",
       "failed to load Rego policy p.rego: line 3: data.quv.policy.p is defined both as a partial set rule and as a complete rule"},
      {"package quv.policy\nf(x) := f(x)\nallow if f(1)\n",
       "failed to validate data.quv.policy.allow: function data.quv.policy.f depends on itself"},
      {"package quv.policy\np contains x if true\n", "failed to load Rego policy p.rego: line 2: var x is unsafe"},
      {"package quv.policy\ndefault p contains 1\n", "failed to load Rego policy p.rego: line 2: only complete rules have a default"},
      {"package quv.policy\np contains 1 if true else := 2\n",
       "failed to load Rego policy p.rego: line 2: only complete rules and functions have `else`"},
      {"package quv.policy\nallow if true with foo as 1\n",
       "failed to load Rego policy p.rego: line 2: `with` replaces input or data, or a reference into them"},
      {"package quv.policy\na.b := 1\n", "failed to load Rego policy p.rego: line 2: rule names with dots are not supported"},
      {"package quv.policy\nimport future.strict\n",
       "failed to load Rego policy p.rego: line 2: import of `future.strict` is not supported; imports name data, input, rego.v1 or future.keywords"},
      {"package quv.policy\nallow if 1 < 2 < 3\n",
       "failed to load Rego policy p.rego: line 2: comparisons do not chain; join them with `;` or a new line"},
      {"package quv.policy\nallow if \"unclosed\n", "failed to load Rego policy p.rego: line 2: a string is not closed on its line"},
      {"package quv.policy\nallow if input.x @ 1\n", "failed to load Rego policy p.rego: line 2: unexpected character `@`"},
      {"package quv.policy\nallow if count(" + std::string(70, '[') + "1" + std::string(70, ']') + ") > 0\n",
       "failed to load Rego policy p.rego: line 2: terms nest too deeply"},
  };
  // The whole message is compared, so a change of wording anywhere in the loader has to be made in
  // this table too.
  for (const auto& c : cases) EXPECT_EQ(build_error({{"p.rego", c.module}}), c.error) << c.module;

  // Modules of one package add up; the first that fails is named.
  EXPECT_EQ(build_error({{"a.rego", "package quv.policy\nallow if ok\n"}, {"b.rego", "package quv.policy\nok := true\n"}}),
            "built");
  // The syntax fault in b.rego is reported, not the `ok` in a.rego that is left without a
  // definition because of it.
  EXPECT_EQ(build_error({{"a.rego", "package quv.policy\nallow if ok\n"}, {"b.rego", "package quv.policy\nok :=\n"}}),
            "failed to load Rego policy b.rego: line 2: unexpected the end of the line; expected a term");
}

TEST(RegoPolicy, AFolderCompilesItsModulesInNameOrder) {
  velmoran::test_support::TempDir dir;
  const auto folder = dir.path() / "policy";
  // Creates the policy folder and, inside it, a directory whose name ends like a module's. It has
  // to come before the writes, since opening an ofstream does not create missing directories.
  std::filesystem::create_directories(folder / "d.rego");
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // the next load sees its full text. Opening also truncates, which lets a later write replace a
  // broken module with a good one.
  auto write = [&](const char* name, std::string_view text) { std::ofstream(folder / name) << text; };
  // Neither this unclosed YAML nor the broken module in d.rego may matter. Both stay in place to
  // the end, so the final successful load proves that other file types are passed over and that
  // the directory is neither read as a module nor searched.
  write("notes.yaml", "not: [a policy\n");
  write("d.rego/inner.rego", "package quv.policy\nbroken(\n");
  // Loads the folder anew on each call, so it reports on the files as they are at that moment.
  // "loaded" means only that the slot does not hold a failure; what it does hold is checked
  // further down by std::get.
  auto failure = [&] {
    auto slot = load_policy_path(folder);
    const auto* failed = std::get_if<PolicyLoadFailed>(&slot);
    return failed ? failed->text : std::string("loaded");
  };
  const std::string broken = "package quv.policy\nallow if (\n";
  // Written out of name order, b before A, so that the order of creation cannot pass for the order
  // of names. All three are broken at first, and mending them one at a time shows which one is
  // read next.
  write("b.rego", broken);
  write("A.rego", broken);
  // The extension in capitals must count as well. If it were ignored, the folder would load as
  // soon as b.rego is mended, and the expectation that names c.REGO would fail.
  write("c.REGO", broken);
  EXPECT_TRUE(failure().starts_with("failed to load Rego policy " + (folder / "A.rego").string() + ": line 3")) << failure();
  write("A.rego", "package quv.policy\nallow if input.tool == \"click\"\n");
  EXPECT_TRUE(failure().starts_with("failed to load Rego policy " + (folder / "b.rego").string() + ": ")) << failure();
  write("b.rego", "package quv.policy\nallow if input.tool == \"drag\"\n");
  EXPECT_TRUE(failure().starts_with("failed to load Rego policy " + (folder / "c.REGO").string() + ": ")) << failure();
  write("c.REGO", "package quv.policy\nallow if scroll_ok\nscroll_ok if input.tool == \"scroll\"\n");
  ASSERT_EQ(failure(), "loaded");
  // Kept in a named variable because `policy` below is a reference into it. Taking the reference
  // from a temporary slot would leave it dangling.
  const auto slot = load_policy_path(folder);
  // Both std::get calls throw if another alternative is held, so a slot that is neither failed nor
  // loaded, or that was compiled from something other than Rego, fails the test here.
  const auto& policy = *std::get<std::shared_ptr<const RegoPolicy>>(std::get<LoadedPolicy>(slot).compiled);
  // Each tool is allowed by a different file: click by A.rego, drag by b.rego, scroll by c.REGO
  // through its own helper rule. If one module were lost or replaced another's `allow`, one of the
  // three would be denied.
  for (auto tool : {"click", "drag", "scroll"}) EXPECT_EQ(decided(policy, tool, "{}"), "allowed") << tool;
  EXPECT_EQ(decided(policy, "type_text", "{}"), "denied");
}

TEST(RegoPolicy, AnEvaluationOverItsBudgetFailsAloneAndTheNextRuns) {
  // The work grows with the cube of the list: 2 numbers make 8 triples, 100 numbers make
  // 1,000,000. One policy thus serves for both the cheap and the costly call, with only the
  // arguments changed.
  auto policy = validate_rego_policy({{"p.rego", R"(package quv.policy
allow if {
  input.tool == "t"
  triples := [[a, b, c] | some a in input.arguments.n; some b in input.arguments.n; some c in input.arguments.n]
  count(triples) > 0
}
)"}});
  ASSERT_TRUE(policy) << policy.error().full();
  std::string many = "{\"n\":[0";
  // Starts at 1 because the 0 is already written, which lets every further number bring its own
  // comma. The list runs from 0 to 99, 100 numbers in all.
  for (int i = 1; i < 100; ++i) many += "," + std::to_string(i);
  many += "]}";
  // A clock that stands still, so a loaded machine cannot run out the time first.
  const velmoran::test_support::ManualClock still;
  // Only the clock is set, so the step limit stays at its default, and the expected message fixes
  // that default at 200000. The budget holds a pointer, so the clock has to outlive every
  // evaluation that uses it.
  const RegoBudget counted{.clock = &still};
  EXPECT_EQ(decided(**policy, "t", many, counted), "failed: the Rego policy took more than 200000 evaluation steps");
  // The same policy object runs again with a new budget, which shows that the steps spent by the
  // failed evaluation are not carried over and that it left nothing behind in the policy.
  EXPECT_EQ(decided(**policy, "t", R"({"n":[1,2]})"), "allowed");

  // Time runs out too: this clock moves a millisecond each time it is read.
  SteppingClock clock;
  // The step limit is raised out of the way so that the time limit is the one reached. With this
  // clock, 50 ms is about fifty readings, however long they really take.
  const RegoBudget timed{.steps = 1'000'000'000, .time = std::chrono::milliseconds(50), .clock = &clock};
  EXPECT_EQ(decided(**policy, "t", many, timed), "failed: the Rego policy took longer than 50 ms to evaluate");
  // By now the clock stands more than 50 ms past its zero, so this passes only if the time is
  // measured from the start of each evaluation. It also needs the 8 triples to be done within
  // about fifty readings, so reading the clock much more often could break it.
  EXPECT_EQ(decided(**policy, "t", R"({"n":[1,2]})", timed), "allowed");
}

}  // namespace
}  // namespace quv::policy
