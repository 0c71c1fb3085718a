// Permission policies on the call path: one decision for a click under a
// YAML policy of 20 rules with 5 patterns and under a 50-line Rego policy,
// each against parsing the call's arguments JSON once, the least any
// decision on them costs; and a listing of 70 tools under that Rego policy
// against 70 such parses. The two sides of each ratio are timed in turn,
// best of 20 rounds, so a loaded machine slows both alike. Prints the
// ratios with their targets.

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "driver/policy/permission_policy.hpp"

namespace {

using namespace quv::policy;

// The click of every decision and the text that the floor parses, so both sides of a ratio handle
// the same bytes. Its values must satisfy both policies: x and y are not negative, the button is
// left, the one modifier is shift and the title ends in "- Viewer".
constexpr std::string_view kArguments =
    R"({"x":120,"y":340,"button":"left","window_id":4242,"pid":777,"modifiers":["shift"],)"
    R"("target":{"kind":"window","pid":777,"window_id":4242},"title":"Invoice 2024-03.pdf - Viewer",)"
    R"("_session_id":"agent-7","_transport_session_id":"t-1"})";

// Builds 19 constrained filler rules and puts the click rule after them, which makes the 20; the
// two bare allow entries and the deny list carry no constraints.
std::string yaml_document() {
  std::string doc = "allow:\n  - list_apps\n  - list_windows\n";
  const char* patterns[] = {"^/usr/(local/)?bin/[a-z0-9_-]+$", "(?i)\\.(txt|md|csv)$", "^[A-Za-z0-9 ._-]{1,64}$",
                            "^https://[a-z0-9.-]+\\.example\\.com/", "- (Viewer|Editor)$"};
  for (int i = 0; i < 19; ++i) {
    doc += "  - tool: tool_" + std::to_string(i) + "\n    constraints:\n";
    doc += "      count: {min: 0, max: 100}\n";
    // Indices 0, 4, 8, 12 and 16 take patterns 0 to 4, so each pattern is used once here; a loop
    // bound above 20 would read past the array. Single quotes keep the backslashes literal in
    // YAML.
    if (i % 4 == 0) doc += "      name: {pattern: '" + std::string(patterns[i / 4]) + "'}\n";
  }
  // The one rule that the benchmarked click meets. It reuses the last pattern, so the decision
  // includes a regex match on the title.
  doc += "  - tool: click\n    constraints:\n      x: {min: 0}\n      y: {min: 0}\n"
         "      button: {allowed: [left, right, middle], optional: true}\n"
         "      modifiers: {items: {allowed: [shift, control, alt]}, optional: true}\n"
         "      title: {pattern: '" + std::string(patterns[4]) + "', max_length: 200}\n";
  doc += "deny: [kill_app, run_script]\n";
  return doc;
}

// A click is allowed through the second allow rule: it is in input_tools, the arguments have no
// "app" to match a blocked one, and valid_arguments holds through its first body. The raw string
// ends at the first closing parenthesis followed by a double quote, so the policy text must not
// contain that pair.
constexpr std::string_view kRego = R"(package quv.policy

import rego.v1

default allow := false

read_only_tools := {"list_apps", "list_windows", "get_window_state", "get_desktop_state", "screenshot"}

input_tools := {"click", "double_click", "right_click", "scroll", "type_text", "press_key", "hotkey", "drag"}

blocked_apps := {"Terminal", "Keychain Access", "System Settings"}

allowed_buttons := ["left", "right", "middle"]

allow if {
	input.tool in read_only_tools
}

allow if {
	input.tool in input_tools
	not blocked_target
	valid_arguments
}

allow if {
	input.tool == "launch_app"
	some prefix in ["/usr/bin/", "/usr/local/bin/"]
	startswith(input.arguments.path, prefix)
	not contains(input.arguments.path, "..")
}

blocked_target if {
	some app in blocked_apps
	lower(object.get(input.arguments, "app", "")) == lower(app)
}

valid_arguments if {
	input.tool in {"click", "double_click", "right_click"}
	object.get(input.arguments, "button", "left") in allowed_buttons
	input.arguments.x >= 0
	input.arguments.y >= 0
	every m in object.get(input.arguments, "modifiers", []) { m in {"shift", "control", "alt"} }
}

valid_arguments if {
	input.tool == "type_text"
	count(input.arguments.text) <= 1000
	not regex.match(`(?i)password`, input.arguments.text)
}
)";

// Fills the first slot and leaves the second empty, so one policy decides each call.
PolicySlots yaml_slots() {
  auto compiled = compile_yaml_policy(yaml_document());
  if (!compiled) std::fprintf(stderr, "yaml: %s\n", compiled.error().full().c_str());
  return {LoadedPolicy{"", std::make_shared<const YamlPolicy>(std::move(*compiled))}, {}};
}

PolicySlots rego_slots() {
  auto compiled = validate_rego_policy({{"bench.rego", std::string(kRego)}});
  if (!compiled) std::fprintf(stderr, "rego: %s\n", compiled.error().full().c_str());
  return {LoadedPolicy{"", *compiled}, {}};
}

// Parsed once, on the first call. The check at the start of main makes that call, which keeps this
// parse out of the timed rounds.
const boost::json::value& arguments() {
  static const boost::json::value parsed = boost::json::parse(kArguments);
  return parsed;
}

std::vector<std::string> tool_names() {
  std::vector<std::string> names{"click", "double_click", "right_click", "scroll", "type_text", "press_key",
                                 "hotkey", "drag", "list_apps", "list_windows", "get_window_state", "launch_app"};
  // Twelve names are given, so this adds browser_tool_0 to browser_tool_57 to reach 70, the count
  // that parse70 must match.
  for (int i = 0; names.size() < 70; ++i) names.push_back("browser_tool_" + std::to_string(i));
  return names;
}

// Nanoseconds a run of `body`, the best of `rounds` rounds of `runs` runs
// taken in turn with the floor's, so both see the same load.
template <class Ours, class Floor>
std::pair<double, double> best_of(int rounds, int runs, Ours ours, Floor floor) {
  auto time = [&](auto& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) body();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / runs;
  };
  std::pair<double, double> best{1e300, 1e300};
  for (int r = 0; r < rounds; ++r) {
    // Each side keeps its own minimum, so the two results may come from different rounds.
    best.first = std::min(best.first, time(ours));
    best.second = std::min(best.second, time(floor));
  }
  return best;
}

// The target is only printed; missing it does not change the exit status.
void report(const char* what, std::pair<double, double> ns, double target) {
  std::printf("%-26s %9.0f ns, parsing %9.0f ns: %.2fx (target <= %gx)\n", what, ns.first, ns.second,
              ns.first / ns.second, target);
}

}  // namespace

int main() {
  const PolicySlots yaml = yaml_slots(), rego = rego_slots();
  // A refusal could take a shorter path than the allowed click, so nothing is timed unless both
  // policies allow it.
  if (!check_tool_policies(yaml, "click", arguments()).allowed() ||
      !check_tool_policies(rego, "click", arguments()).allowed()) {
    std::printf("a policy refused the click\n");
    return 1;
  }
  const auto names = tool_names();
  auto parse = [] { benchmark::DoNotOptimize(boost::json::parse(kArguments)); };
  auto parse70 = [&] {
    for (int i = 0; i < 70; ++i) parse();
  };
  // The returned closure holds a reference to the slots, so they must outlive it; a temporary must
  // not be passed.
  auto decide = [](const PolicySlots& slots) {
    return [&slots] { benchmark::DoNotOptimize(check_tool_policies(slots, "click", arguments())); };
  };
  auto listing = [&] {
    int shown = 0;
    for (const auto& name : names) shown += tool_visible_under_policies(rego, name);
    benchmark::DoNotOptimize(shown);
  };
  std::printf("one decision on a click, best of 20 rounds taken in turn with the floor\n");
  report("YAML, 20 rules, 5 patterns", best_of(20, 20000, decide(yaml), parse), 1);
  report("Rego, 50 lines", best_of(20, 20000, decide(rego), parse), 3);
  // One run is a whole listing, so the times are per 70 tools. With 300 runs a round makes 21,000
  // parses, close to the 20,000 of the rows above.
  report("Rego listing of 70 tools", best_of(20, 300, listing, parse70), 3);
  return 0;
}
