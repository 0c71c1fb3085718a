#include "driver/policy/permission_policy.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/policy/internal_members.hpp"

namespace quv::policy {

using boost::json::value;

namespace {

// ---- YAML text to the compiled policy ----

struct Document {
  fy_document* doc = nullptr;
  ~Document() {
    if (doc) fy_document_destroy(doc);
  }
};

struct Diagnostics {
  std::string text;
  static void collect(fy_diag*, void* user, const char* buf, size_t len) {
    auto* self = static_cast<Diagnostics*>(user);
    if (self->text.empty()) self->text = velmoran::text::trim(std::string_view(buf, len));
  }
};

// UTF-16 with a byte-order mark, as some editors save, becomes UTF-8; the
// parser reads UTF-8 only.
std::optional<std::string> utf8_text(std::string_view bytes) {
  const bool le = bytes.starts_with("\xFF\xFE");
  const bool be = bytes.starts_with("\xFE\xFF");
  if (!le && !be) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return std::string(bytes);
  }
  // Odd length or a lone surrogate: no text (the caller names the fault).
  bytes.remove_prefix(2);
  if (bytes.size() % 2) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return le ? (b << 8 | a) : (a << 8 | b);
  };
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        velmoran::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) return std::nullopt;
    velmoran::text::append_utf8(out, u);
  }
  return out;
}

std::string_view scalar_text(fy_node* node) {
  size_t len = 0;
  const char* s = fy_node_get_scalar(node, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

// Where a fault is: the node's path in the document ("/allow_rules/0").
std::string fault_at(fy_node* node, std::string_view what) {
  char* path = fy_node_get_path(node);
  std::string where = path ? path : "/";
  std::free(path);
  return "at " + where + ": " + std::string(what);
}

// A scalar as the JSON value it reads as: quoted text stays text, plain
// text is null, a boolean or a number when it reads as one.
value scalar_value(fy_node* node) {
  std::string_view s = scalar_text(node);
  if (fy_node_get_style(node) != FYNS_PLAIN) return value(s);
  if (s.empty() || s == "~" || s == "null") return nullptr;
  if (s == "true") return true;
  if (s == "false") return false;
  std::int64_t i = 0;
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && end == s.data() + s.size()) {
    return i;
  }
  std::uint64_t u = 0;
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u); ec == std::errc() && end == s.data() + s.size()) {
    return u;
  }
  double d = 0;
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d); ec == std::errc() && end == s.data() + s.size() &&
      std::isfinite(d)) {
    return d;
  }
  return value(s);
}

using Compiled = std::variant<YamlPolicy, std::string>;
using Failure = std::optional<std::string>;

Failure read_names(fy_node* node, std::string_view key, std::set<std::string, std::less<>>& into) {
  if (!fy_node_is_sequence(node)) return fault_at(node, "'" + std::string(key) + "' must be a list of tool names");
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(node, &it)) {
    if (!fy_node_is_scalar(item)) return fault_at(item, "'" + std::string(key) + "' must be a list of tool names");
    std::string_view name = scalar_text(item);
    if (name.empty()) return std::string("YAML tool lists cannot contain an empty tool name");
    into.emplace(name);
  }
  return std::nullopt;
}

Failure read_constraint(fy_node* node, ArgumentConstraint& c) {
  if (!fy_node_is_mapping(node)) return fault_at(node, "an argument constraint must be a mapping");
  void* it = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
    fy_node* k = fy_node_pair_key(pair);
    fy_node* v = fy_node_pair_value(pair);
    std::string_view key = fy_node_is_scalar(k) ? scalar_text(k) : std::string_view();
    if (key == "optional") {
      value b = v && fy_node_is_scalar(v) ? scalar_value(v) : value();
      if (!b.is_bool()) return fault_at(v ? v : k, "'optional' must be true or false");
      c.optional = b.get_bool();
    } else if (key == "equals") {
      if (!v || !fy_node_is_scalar(v)) return fault_at(v ? v : k, "'equals' must be a single value");
      c.equals = scalar_value(v);
    } else if (key == "one_of") {
      if (!v || !fy_node_is_sequence(v)) return fault_at(v ? v : k, "'one_of' must be a list of values");
      c.one_of.emplace();
      void* vi = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(v, &vi)) {
        if (!fy_node_is_scalar(item)) return fault_at(item, "'one_of' must be a list of values");
        c.one_of->push_back(scalar_value(item));
      }
    } else if (key == "prefix") {
      if (!v || !fy_node_is_scalar(v)) return fault_at(v ? v : k, "'prefix' must be a text");
      c.prefix = std::string(scalar_text(v));
    } else {
      return fault_at(node, "unknown constraint '" + std::string(key) + "'; expected equals, one_of, prefix or optional");
    }
  }
  return std::nullopt;
}

Failure read_rule(fy_node* node, AllowRule& rule) {
  if (!fy_node_is_mapping(node)) return fault_at(node, "an allow rule must be a mapping with 'tool' and 'arguments'");
  bool has_tool = false;
  void* it = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
    fy_node* k = fy_node_pair_key(pair);
    fy_node* v = fy_node_pair_value(pair);
    std::string_view key = fy_node_is_scalar(k) ? scalar_text(k) : std::string_view();
    if (key == "tool") {
      if (!v || !fy_node_is_scalar(v)) return fault_at(v ? v : k, "'tool' must be a tool name");
      rule.tool = scalar_text(v);
      has_tool = true;
    } else if (key == "arguments") {
      if (!v || !fy_node_is_mapping(v)) return fault_at(v ? v : k, "'arguments' must map argument names to constraints");
      void* ai = nullptr;
      while (fy_node_pair* arg = fy_node_mapping_iterate(v, &ai)) {
        fy_node* name = fy_node_pair_key(arg);
        fy_node* constraint = fy_node_pair_value(arg);
        if (!fy_node_is_scalar(name)) return fault_at(name, "argument names must be texts");
        ArgumentConstraint c;
        if (!constraint) return fault_at(name, "an argument constraint must be a mapping");
        if (auto bad = read_constraint(constraint, c)) return bad;
        rule.constraints.emplace(std::string(scalar_text(name)), std::move(c));
      }
    } else {
      return fault_at(node, "unknown allow rule key '" + std::string(key) + "'; expected tool or arguments");
    }
  }
  if (!has_tool || rule.tool.empty()) return std::string("YAML allow rule has an empty tool name");
  return std::nullopt;
}

Compiled compile_root(fy_node* root) {
  YamlPolicy policy;
  if (!root || (fy_node_is_scalar(root) && scalar_text(root).empty())) return policy;
  if (!fy_node_is_mapping(root)) return fault_at(root, "a YAML policy is a mapping of denied_tools, allowed_tools and allow_rules");
  void* it = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &it)) {
    fy_node* k = fy_node_pair_key(pair);
    fy_node* v = fy_node_pair_value(pair);
    std::string_view key = fy_node_is_scalar(k) ? scalar_text(k) : std::string_view();
    if (!v) continue;  // `key:` with nothing: an empty list
    if (fy_node_is_scalar(v) && fy_node_get_style(v) == FYNS_PLAIN && scalar_value(v).is_null()) continue;
    Failure bad;
    if (key == "denied_tools") {
      bad = read_names(v, key, policy.denied);
    } else if (key == "allowed_tools") {
      bad = read_names(v, key, policy.allowed);
    } else if (key == "allow_rules") {
      if (!fy_node_is_sequence(v)) return fault_at(v, "'allow_rules' must be a list of rules");
      void* ri = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(v, &ri)) {
        AllowRule rule;
        if (auto failed = read_rule(item, rule)) return *failed;
        policy.rules.push_back(std::move(rule));
      }
    } else {
      return fault_at(root, "unknown key '" + std::string(key) + "'; expected denied_tools, allowed_tools or allow_rules");
    }
    if (bad) return *bad;
  }
  return policy;
}

// ---- per-call checks ----

class UnavailableRego final : public EvaluatedPolicy {
 public:
  PolicyVerdict evaluate(std::string_view, const value&) const override {
    return {PolicyVerdict::Kind::failed,
            "this driver cannot evaluate Rego policies yet; write the policy in YAML"};
  }
};

std::optional<std::string> rule_failure(const AllowRule& rule, const value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return std::string("arguments must be a JSON object");
  for (const auto& [name, constraint] : rule.constraints) {
    const auto* v = o->if_contains(name);
    if (!v) {
      if (constraint.optional) continue;
      return "missing required argument '" + name + "'";
    }
    if (auto failed = check_argument_constraint(constraint, name, *v)) return failed;
  }
  return std::nullopt;
}

PolicyVerdict evaluate_yaml(const YamlPolicy& p, std::string_view tool, const value& arguments) {
  const std::string name(tool);
  if (p.denied.contains(tool)) return {PolicyVerdict::Kind::denied, "tool '" + name + "' is explicitly denied"};
  if (p.allowed.contains(tool)) return {};
  std::vector<std::string> failures;
  for (const auto& rule : p.rules) {
    if (rule.tool != tool) continue;
    auto failed = rule_failure(rule, arguments);
    if (!failed) return {};
    failures.push_back(std::move(*failed));
  }
  if (failures.empty()) return {PolicyVerdict::Kind::denied, "tool '" + name + "' is not allowed by the YAML policy"};
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return {PolicyVerdict::Kind::denied, "tool '" + name + "' argument constraints were not satisfied: " + joined};
}

PolicyVerdict evaluate_policy(const PermissionPolicy& policy, std::string_view tool, const value& arguments) {
  if (const auto* yaml = std::get_if<YamlPolicy>(&policy)) return evaluate_yaml(*yaml, tool, arguments);
  if (const auto* rego = std::get_if<std::shared_ptr<const EvaluatedPolicy>>(&policy); rego && *rego) {
    return (*rego)->evaluate(tool, arguments);
  }
  return {};
}

PermissionPolicy load_slot(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return PolicyNotConfigured{};
  return load_permission_policy_file(path);
}

}  // namespace

std::string PolicyError::display() const {
  switch (kind) {
    case Kind::denied: return "Permission denied: " + message;
    case Kind::evaluation_failed: return "Policy evaluation error: " + message;
    case Kind::unavailable: return "Policy loading error: " + message;
  }
  return message;
}

std::string_view policy_tool_name(std::string_view tool) {
  if (tool == "run_actions") return "run_steps";
  if (tool == "type_text_chars") return "type_text";
  return tool;
}

std::variant<YamlPolicy, std::string> compile_yaml_policy(std::string_view bytes) {
  auto text = utf8_text(bytes);
  if (!text) return std::string("the YAML policy is not valid UTF-16");
  const std::string& utf8 = *text;
  if (!velmoran::text::is_valid_utf8(utf8)) return std::string("the YAML policy is not valid UTF-8");
  if (velmoran::text::is_blank(utf8)) return YamlPolicy{};

  Diagnostics diagnostics;
  fy_diag_cfg diag_cfg{};
  diag_cfg.output_fn = &Diagnostics::collect;
  diag_cfg.user = &diagnostics;
  diag_cfg.level = FYET_ERROR;
  diag_cfg.module_mask = ~0U;
  diag_cfg.show_position = true;
  fy_diag* diag = fy_diag_create(&diag_cfg);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_DEFAULT_VERSION_1_2);
  cfg.diag = diag;
  Document doc{fy_document_build_from_string(&cfg, utf8.data(), utf8.size())};
  if (diag) fy_diag_unref(diag);
  if (!doc.doc) {
    return "the YAML policy could not be read: " + (diagnostics.text.empty() ? std::string("invalid YAML") : diagnostics.text);
  }
  return compile_root(fy_document_root(doc.doc));
}

std::optional<std::string> check_argument_constraint(const ArgumentConstraint& c, std::string_view name,
                                                     const value& v) {
  const std::string quoted = "argument '" + std::string(name) + "'";
  if (c.equals && *c.equals != v) return quoted + " must equal " + velmoran::json::serialize(*c.equals);
  if (c.one_of && std::find(c.one_of->begin(), c.one_of->end(), v) == c.one_of->end()) {
    return quoted + " must be one of " + velmoran::json::serialize(boost::json::array(c.one_of->begin(), c.one_of->end()));
  }
  if (c.prefix && !(v.is_string() && std::string_view(v.get_string()).starts_with(*c.prefix))) {
    return quoted + " must be a text beginning with " + velmoran::json::serialize(value(*c.prefix));
  }
  return std::nullopt;
}

PermissionPolicy load_permission_policy_file(const std::string& path) {
  auto read = velmoran::fs::read_file(path);
  if (!read) return PolicyFailedToLoad{path + ": " + read.error().message};
  if (!*read) return PolicyFailedToLoad{path + ": the policy file does not exist"};
  if (path.ends_with(".rego")) return std::shared_ptr<const EvaluatedPolicy>(std::make_shared<UnavailableRego>());
  auto compiled = compile_yaml_policy(**read);
  if (auto* error = std::get_if<std::string>(&compiled)) return PolicyFailedToLoad{path + ": " + *error};
  return std::get<YamlPolicy>(std::move(compiled));
}

const PolicySlots& process_policies() {
  static const PolicySlots slots{load_slot("QUV_DRIVER_MANAGED_POLICY_FILE"), load_slot("QUV_DRIVER_POLICY_FILE")};
  return slots;
}

std::optional<PolicyError> check_tool_policies(const PolicySlots& slots, std::string_view tool, const value& arguments) {
  struct Slot {
    const PermissionPolicy& policy;
    std::string_view source;
  };
  const Slot order[] = {{slots.managed, "managed"}, {slots.user, "user"}};
  for (const auto& slot : order) {
    if (const auto* failed = std::get_if<PolicyFailedToLoad>(&slot.policy)) {
      return PolicyError{PolicyError::Kind::unavailable, std::string(slot.source) + " policy: " + failed->error};
    }
  }
  const std::string_view name = policy_tool_name(tool);
  value stripped = arguments;
  strip_internal_members(stripped);
  for (const auto& slot : order) {
    PolicyVerdict verdict = evaluate_policy(slot.policy, name, stripped);
    if (verdict.kind == PolicyVerdict::Kind::allowed) continue;
    auto kind = verdict.kind == PolicyVerdict::Kind::denied ? PolicyError::Kind::denied
                                                            : PolicyError::Kind::evaluation_failed;
    return PolicyError{kind, std::string(slot.source) + " policy: " + verdict.message};
  }
  return std::nullopt;
}

bool policy_lists_tool(const PermissionPolicy& policy, std::string_view tool) {
  if (const auto* failed = std::get_if<PolicyFailedToLoad>(&policy)) {
    velmoran::log::warn("quv_driver_core::policy", "permission policy failed to load; listing no tools",
                        {{"error", failed->error}});
    return false;
  }
  if (const auto* yaml = std::get_if<YamlPolicy>(&policy)) {
    if (yaml->denied.contains(tool)) return false;
    return yaml->allowed.contains(tool) ||
           std::any_of(yaml->rules.begin(), yaml->rules.end(), [&](const AllowRule& r) { return r.tool == tool; });
  }
  return evaluate_policy(policy, tool, boost::json::object{}).kind == PolicyVerdict::Kind::allowed;
}

}  // namespace quv::policy
