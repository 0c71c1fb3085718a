/*
 * Turns the YAML text of a tool policy into compiled rules and decides calls against them.
 * compile_yaml_policy reads the document into the raw structs, then checks and compiles those; the
 * first error ends the compile, with no partial policy. decide_yaml_policy asks the deny list,
 * then the allow list, then the rules, of which one satisfied rule is enough. rule_failure and
 * check_constraint answer in the inverse sense: an empty optional means the call passes.
 * yaml_policy_shows gives the same precedence to a tool's name alone.
 */
#include "driver/policy/yaml_policy.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "driver/policy/numbers.hpp"
#include "driver/policy/yaml_reader.hpp"

namespace quv::policy {

using boost::json::value;
using velmoran::Error;
using velmoran::Result;

namespace {

// ---- the document as written ----

struct RawConstraint {
  bool optional = false;
  // Optionals keep a limit of 0 apart from no limit at all.
  std::optional<double> min, max;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::vector<value>> allowed;
  // A pointer because the struct holds its own type; null when there is no items check.
  std::shared_ptr<RawConstraint> items;
};

struct RawYamlRule {
  std::string tool;
  std::map<std::string, RawConstraint, std::less<>> constraints;
};

// Both spellings of the allow section end up here: plain names, which allow a call without an
// argument check, and rules, which may constrain arguments.
struct RawAllow {
  std::vector<std::string> tools;
  std::vector<RawYamlRule> rules;
};

using Node = yaml::Node;
template <class T>
using Read = std::function<Result<T>(const Node&)>;

using yaml::into;
using yaml::optional_into;

// Each entry pairs a key with a reader that writes straight into c, so c is complete only once
// read_record has succeeded. The items reader calls this function again, so items may have items
// of their own.
Result<RawConstraint> read_constraint(const Node& n) {
  RawConstraint c;
  auto read = yaml::read_record(
      n, "RawConstraint",
      {{"optional", into(c.optional, yaml::read_bool)},
       {"min", optional_into(c.min, yaml::read_f64)},
       {"max", optional_into(c.max, yaml::read_f64)},
       {"max_length", optional_into(c.max_length, yaml::read_u64)},
       {"pattern", optional_into(c.pattern, yaml::read_string)},
       {"allowed", optional_into(c.allowed, [](const Node& a) { return yaml::read_list(a, yaml::read_json); })},
       {"items", [&](const Node& item) -> Result<void> {
          // An absent value leaves c.items null, just as leaving out the key does.
          if (yaml::absent(item)) return {};
          auto inner = read_constraint(item);
          if (!inner) return std::unexpected(inner.error());
          c.items = std::make_shared<RawConstraint>(std::move(*inner));
          return {};
        }}});
  if (!read) return std::unexpected(read.error());
  return c;
}

// Reads constraints for their form only; whether their checks make sense together is settled
// later, in compile_constraint.
Result<RawYamlRule> read_rule(const Node& n) {
  RawYamlRule rule;
  auto read = yaml::read_record(
      n, "RawYamlRule",
      {{"tool", into(rule.tool, yaml::read_string), true},
       {"constraints", [&](const Node& m) {
          return yaml::read_map(m, [&](std::string name, const Node& c) -> Result<void> {
            auto constraint = read_constraint(c);
            if (!constraint) return std::unexpected(constraint.error());
            rule.constraints.emplace(std::move(name), std::move(*constraint));
            return {};
          });
        }}});
  if (!read) return std::unexpected(read.error());
  return rule;
}

// Accepts a mapping with tools and rules, or one list that mixes both. The list [a, {tool: b}]
// gives tools holding a and rules holding one rule for b.
Result<RawAllow> read_allow(const Node& n) {
  Read<RawAllow> detailed = [](const Node& m) -> Result<RawAllow> {
    RawAllow a;
    auto read = yaml::read_record(m, "RawAllowDetailed",
                                  {{"tools", into(a.tools, yaml::read_strings)}, {"rules", into(a.rules, [](const Node& r) { return yaml::read_list(r, read_rule); })}});
    if (!read) return std::unexpected(read.error());
    return a;
  };
  // A list of names and rules, each keeping its order among its kind.
  Read<RawAllow> listed = [](const Node& m) -> Result<RawAllow> {
    RawAllow a;
    auto read = yaml::read_sequence(m, [&](const Node& entry) -> Result<void> {
      // The bool only gives read_untagged something to return; the real result goes into a. Both
      // readers append only after their own read succeeded, so an entry that is not a name leaves
      // nothing behind when it is read as a rule.
      Read<bool> name = [&](const Node& e) -> Result<bool> {
        auto s = yaml::read_string(e);
        if (!s) return std::unexpected(s.error());
        a.tools.push_back(std::move(*s));
        return true;
      };
      Read<bool> rule = [&](const Node& e) -> Result<bool> {
        auto r = read_rule(e);
        if (!r) return std::unexpected(r.error());
        a.rules.push_back(std::move(*r));
        return true;
      };
      auto read_entry = yaml::read_untagged<bool>(entry, "RawAllowEntry", {name, rule});
      if (!read_entry) return std::unexpected(read_entry.error());
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return a;
  };
  return yaml::read_untagged<RawAllow>(n, "RawAllow", {detailed, listed});
}

// Takes a mapping with tools or a bare list of names. There are no rules here, so a denial cannot
// depend on arguments.
Result<std::vector<std::string>> read_deny(const Node& n) {
  Read<std::vector<std::string>> detailed = [](const Node& m) -> Result<std::vector<std::string>> {
    std::vector<std::string> tools;
    auto read = yaml::read_record(m, "RawDenyDetailed", {{"tools", into(tools, yaml::read_strings)}});
    if (!read) return std::unexpected(read.error());
    return tools;
  };
  return yaml::read_untagged<std::vector<std::string>>(n, "RawDeny", {detailed, yaml::read_strings});
}

// ---- compiling ----

Result<ArgumentConstraint> compile_constraint(const RawConstraint& raw) {
  // optional alone is not a check. Presence counts, not the value, so max_length: 0 or an empty
  // allowed list is enough.
  if (!raw.min && !raw.max && !raw.max_length && !raw.pattern && !raw.allowed && !raw.items) {
    return velmoran::fail("constraint must define at least one check");
  }
  // Equal bounds are accepted: min 5 with max 5 admits just 5.
  if (raw.min && raw.max && *raw.min > *raw.max) return velmoran::fail("min cannot be greater than max");
  ArgumentConstraint c;
  c.optional = raw.optional;
  c.min = raw.min;
  c.max = raw.max;
  c.max_length = raw.max_length;
  c.allowed = raw.allowed;
  if (raw.pattern) {
    auto compiled = Pattern::compile(*raw.pattern);
    if (!compiled) return std::unexpected(Error(compiled.error()).context("invalid regex pattern"));
    c.pattern = std::move(*compiled);
  }
  if (raw.items) {
    // optional excuses a missing argument, and an element of an array is never missing, so the
    // flag would have no meaning here.
    if (raw.items->optional) {
      return std::unexpected(Error("array items cannot be optional").context("invalid items constraint"));
    }
    auto items = compile_constraint(*raw.items);
    // Each level adds its context on the way out, so an error two items deep carries it twice.
    if (!items) return std::unexpected(std::move(items.error()).context("invalid items constraint"));
    c.items = std::make_shared<const ArgumentConstraint>(std::move(*items));
  }
  return c;
}

// Only JSON numbers count. The string "5" gives none, so a min or max check refuses it.
std::optional<double> as_number(const value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Names must match exactly, case included; there are no wildcards.
bool contains(const std::vector<std::string>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// Why the rule does not allow the call, or none when it does.
std::optional<std::string> rule_failure(const YamlRule& rule, const value& arguments) {
  const auto* o = arguments.if_object();
  // This applies even to a rule without constraints, which therefore allows any object but not an
  // array or null.
  if (!o) return std::string("arguments must be a JSON object");
  // Walks the constraints, not the arguments, so an argument that no constraint names is not
  // looked at. The first failure ends the walk.
  for (const auto& [name, constraint] : rule.constraints) {
    // Members named "_…" are the transport's and never reach a policy.
    const value* v = name.starts_with('_') ? nullptr : o->if_contains(name);
    if (!v) {
      // Only a missing argument is excused. One sent as null is present and goes on to the check.
      if (constraint.optional) continue;
      return "missing required argument '" + name + "'";
    }
    if (auto failed = check_constraint(constraint, name, *v)) return failed;
  }
  return std::nullopt;
}

}  // namespace

bool same_json(const value& a, const value& b) {
  // boost::json can hold the same integer as int64 or uint64, so both forms count as integers and
  // are compared by value. An integer never equals a double here: 1 and 1.0 differ.
  const bool a_integer = a.is_int64() || a.is_uint64(), b_integer = b.is_int64() || b.is_uint64();
  if (a_integer || b_integer) {
    if (!a_integer || !b_integer) return false;
    // Negatives are settled before the cast to unsigned, which would turn -1 into
    // 18446744073709551615 and make it match that uint64.
    if (a.is_int64() && a.get_int64() < 0) return b.is_int64() && b.get_int64() == a.get_int64();
    if (b.is_int64() && b.get_int64() < 0) return false;
    auto magnitude = [](const value& v) { return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64()); };
    return magnitude(a) == magnitude(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_: return a.get_double() == b.get_double();
    case boost::json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      // Sizes go first because std::equal reads as many items from y as x has.
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_json);
    }
    case boost::json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      // Member order does not matter. Keys are unique within an object, so with equal sizes it is
      // enough to find each member of x in y.
      return std::all_of(x.begin(), x.end(), [&](const auto& member) {
        const value* other = y.if_contains(member.key());
        return other && same_json(member.value(), *other);
      });
    }
    // Null, booleans and strings end up here; integers have already returned above.
    default: return a == b;
  }
}

Result<YamlPolicy> compile_yaml_policy(std::string_view text) {
  auto doc = yaml::parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  // A section left unset adds nothing to the policy. With neither set, the lists and rules are
  // empty and decide_yaml_policy denies each tool.
  std::optional<RawAllow> allow;
  std::optional<std::vector<std::string>> deny;
  auto read = yaml::read_record(doc->root(), "RawYamlPolicy",
                                {{"allow", optional_into(allow, read_allow)}, {"deny", optional_into(deny, read_deny)}});
  if (!read) return std::unexpected(read.error());

  YamlPolicy policy;
  if (allow) policy.allow_tools = std::move(allow->tools);
  if (deny) policy.deny_tools = std::move(*deny);
  // A blank name fails the whole compile instead of being skipped.
  for (const auto* names : {&policy.allow_tools, &policy.deny_tools}) {
    for (const auto& name : *names) {
      if (velmoran::text::is_blank(name)) return velmoran::fail("YAML tool lists cannot contain an empty tool name");
    }
  }
  // The conditional yields a copy of allow->rules, or an empty list, that lives as long as the
  // loop, so moving raw.tool out changes only that copy.
  for (auto& raw : allow ? allow->rules : std::vector<RawYamlRule>{}) {
    if (velmoran::text::is_blank(raw.tool)) return velmoran::fail("YAML allow rule has an empty tool name");
    YamlRule rule{std::move(raw.tool), {}};
    for (const auto& [name, constraint] : raw.constraints) {
      auto compiled = compile_constraint(constraint);
      if (!compiled) return std::unexpected(compiled.error());
      rule.constraints.emplace(name, std::move(*compiled));
    }
    policy.rules.push_back(std::move(rule));
  }
  return policy;
}

// Each check that is present must pass, and the first to fail gives the message. The checks imply
// the type: min or max needs a number, max_length or pattern a string, items an array, while
// allowed can match any JSON value.
std::optional<std::string> check_constraint(const ArgumentConstraint& c, const std::string& path, const value& v) {
  const std::string argument = "argument '" + path + "'";
  if (c.min || c.max) {
    auto number = as_number(v);
    if (!number) return argument + " must be a number";
    if (c.min && *number < *c.min) return argument + " must be >= " + plain_decimal(*c.min);
    if (c.max && *number > *c.max) return argument + " must be <= " + plain_decimal(*c.max);
  }
  if (c.max_length || c.pattern) {
    if (!v.is_string()) return argument + " must be a string";
    std::string_view s = v.get_string();
    // Length is measured in code points, not bytes: "é" counts as one although UTF-8 stores it in
    // two.
    if (c.max_length && velmoran::text::code_points(s) > *c.max_length) {
      return argument + " must be at most " + std::to_string(*c.max_length) + " characters";
    }
    if (c.pattern && !c.pattern->found_in(s)) return argument + " does not match the required pattern";
  }
  // An empty allowed list refuses each value, since none_of is true for an empty range.
  if (c.allowed && std::none_of(c.allowed->begin(), c.allowed->end(), [&](const value& a) { return same_json(a, v); })) {
    return argument + " is not in the allowed values";
  }
  if (c.items) {
    const auto* array = v.if_array();
    if (!array) return argument + " must be an array";
    // The index is added to the path, so a failure in the third element of tags names 'tags[2]'.
    // An empty array passes.
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto failed = check_constraint(*c.items, path + "[" + std::to_string(i) + "]", (*array)[i])) return failed;
    }
  }
  return std::nullopt;
}

PolicyDecision decide_yaml_policy(const YamlPolicy& policy, std::string_view tool, const value& arguments) {
  const std::string name(tool);
  // Asked before the allow list, so a tool on both lists is refused.
  if (contains(policy.deny_tools, tool)) return PolicyDecision::deny("tool '" + name + "' is explicitly denied");
  // Arguments are not looked at here, even when a rule for the same tool would refuse them.
  if (contains(policy.allow_tools, tool)) return PolicyDecision::allow();
  std::string failures;
  bool any_rule = false;
  // Rules for the same tool are alternatives: if the first fails and the second passes, the call
  // is allowed and the first one's message is dropped.
  for (const auto& rule : policy.rules) {
    if (rule.tool != tool) continue;
    auto failed = rule_failure(rule, arguments);
    if (!failed) return PolicyDecision::allow();
    // Two failed rules give one text with their reasons in rule order, joined by "; ".
    failures += (any_rule ? "; " : "") + *failed;
    any_rule = true;
  }
  if (!any_rule) return PolicyDecision::deny("tool '" + name + "' is not allowed by the YAML policy");
  return PolicyDecision::deny("tool '" + name + "' argument constraints were not satisfied: " + failures);
}

// Arguments are not known here, so a tool with a rule is shown although a call may still fail its
// constraints. A tool that is not shown is one decide_yaml_policy denies whatever the arguments,
// so a change to the precedence must be made in both.
bool yaml_policy_shows(const YamlPolicy& policy, std::string_view tool) {
  if (contains(policy.deny_tools, tool)) return false;
  return contains(policy.allow_tools, tool) ||
         std::any_of(policy.rules.begin(), policy.rules.end(), [&](const YamlRule& r) { return r.tool == tool; });
}

}  // namespace quv::policy
