/*
 * Turns one JSON step into a BatchStep, or into a refusal that carries the step's index, without
 * running a tool. parse_step works in a fixed order: the step's shape, its checks, the rewrites of
 * the tool's name, the session, the named target, and last the schema. The order matters because
 * the schema to check against is settled once the name is final. Refusals about what may run in a
 * batch quote the name as written, while later ones carry the rewritten name.
 */
#include "driver/batch/steps.hpp"

#include <algorithm>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/contract/validator.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/batch_support.hpp"
#include "driver/engine/key_names.hpp"

namespace quv::batch {

namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// Entries must be lower case, because parse_step looks up the lower-cased tool name here: `Enter`
// is found as `enter`.
constexpr std::array<std::string_view, 15> kBareKeys = {"return", "enter", "tab",  "escape", "esc",
                                                        "space",  "backspace", "up", "down", "left",
                                                        "right",  "home", "end",  "pageup", "pagedown"};

std::string joined_tools() {
  std::string out;
  for (auto t : kBatchableTools) out += (out.empty() ? "" : ", ") + std::string(t);
  return out;
}

std::expected<BatchStep, BatchReadError> refuse(std::size_t index, std::string message) {
  return std::unexpected(BatchReadError{index, std::move(message)});
}

}  // namespace

// The first part present names the step. An action's rewritten tool wins, so a step written as
// `enter` reports press_key even when it also has checks; a step with both kinds of check and no
// action reports wait_for.
std::string BatchStep::name() const {
  if (action) return action->tool;
  if (skipped_read) return *skipped_read;
  return wait_for ? "wait_for" : "expect";
}

BatchReadError labelled_batch_error(std::string_view label, std::string_view message) {
  return {std::nullopt, std::string(label) + ": " + std::string(message)};
}

const engine::ToolDescriptor* lookup_tool_descriptor(const engine::ToolRegistry& registry, std::string_view tool) {
  const auto* entry = registry.find(tool);
  return entry ? &entry->live : nullptr;
}

bool tool_schema_declares(const engine::ToolRegistry& registry, std::string_view tool, std::string_view property) {
  const auto* descriptor = lookup_tool_descriptor(registry, tool);
  if (!descriptor) return false;
  const value* props = member_of(descriptor->input_schema, "properties");
  return props && props->is_object() && props->get_object().contains(property);
}

// An empty result means the arguments passed. A missing tool or a schema that does not compile
// comes back as an error text too, so neither can pass for valid.
std::optional<std::string> validate_step_arguments(const engine::ToolRegistry& registry, std::string_view tool,
                                                   const value& arguments) {
  const auto* descriptor = lookup_tool_descriptor(registry, tool);
  if (!descriptor) return "tool `" + std::string(tool) + "` is not available on this platform";
  auto validator = contract::SchemaValidator::compile(descriptor->input_schema);
  if (!validator) return "input schema is unusable: " + validator.error().message;
  auto error = validator->validate(arguments);
  if (!error) return std::nullopt;
  if (error->instance_path.empty()) return "invalid arguments: " + error->message;
  return "invalid arguments at " + error->instance_path + ": " + error->message;
}

// An empty result means accepted. Has to run before the schema check, so that the session it
// writes is validated with the other arguments.
std::optional<std::string> apply_batch_session(object& arguments, const std::optional<std::string>& session) {
  for (const auto* m : velmoran::json::members_by_key(arguments)) {
    if (m->key().starts_with('_')) return "`" + std::string(m->key()) + "` is reserved and cannot be set";
  }
  auto given = string_member(arguments, "session");
  if (given && !given->empty()) {
    if (session) {
      if (*given == *session) return std::nullopt;
      return "session `" + std::string(*given) + "` differs from the batch's session `" + *session +
             "`; a batch runs in one session";
    }
    // Without a batch session `default` is accepted and stays in the arguments. With one it is
    // compared like other names, so `default` against `s1` is refused above.
    if (*given == "default") return std::nullopt;
    return "session `" + std::string(*given) + "` differs from the batch's session; set `session` on run_steps itself";
  }
  if (session) arguments["session"] = *session;
  return std::nullopt;
}

std::expected<BatchStep, BatchReadError> parse_step(const engine::ToolRegistry& registry, std::size_t index,
                                                    const value& step_value, const std::optional<std::string>& session,
                                                    bool window_known) {
  const auto* step = step_value.if_object();
  if (!step) return refuse(index, "must be an object: {tool, args} or {<tool>: args}");
  // A null member does not count as a candidate: {"click": null} ends as an empty step, while
  // {"click": {}} names a tool.
  const auto candidates = engine::step_tool_key_candidates(*step);
  std::optional<std::string> tool_name;
  std::optional<value> raw_args;
  if (const value* tool = step->if_contains("tool")) {
    const value* args = step->if_contains("args");
    // A null `args` is treated as absent, but an empty object is not: {"tool": "click", "args":
    // {}, "x": 10} is refused, whereas the same step with null takes `x` as an argument.
    if (args && !args->is_null() && !candidates.empty()) {
      return refuse(index, "unknown field `" + candidates.front() +
                               "` beside `args`; put every argument inside `args` (or drop `args` and write them "
                               "beside `tool`), plus optional wait_for/expect/timeout_ms");
    }
    if ((!args || args->is_null()) && !candidates.empty()) {
      object built;
      for (const auto& key : candidates) built[key] = step->at(key);
      raw_args = value(std::move(built));
    } else if (args) {
      raw_args = *args;
    }
    if (!tool->is_string()) return refuse(index, "`tool` must be a string");
    tool_name = std::string(tool->get_string());
  } else if (candidates.empty()) {
    if (step->contains("args")) return refuse(index, "`args` without `tool`");
  } else if (candidates.size() == 1) {
    if (step->contains("args")) return refuse(index, "`" + candidates[0] + "` already carries the arguments; drop `args`");
    tool_name = candidates[0];
    raw_args = step->at(candidates[0]);
  } else {
    std::string list;
    for (const auto& key : candidates) list += (list.empty() ? "`" : ", `") + key + "`";
    return refuse(index, "one action per step, got " + list);
  }

  BatchStep out;
  std::chrono::milliseconds timeout{3000};
  // Checked before the tool is looked at, so a bad value refuses a check-only step as well. Null
  // keeps the 3000 ms; 10000 is accepted and 10001 is not.
  if (const value* t = step->if_contains("timeout_ms"); t && !t->is_null()) {
    auto ms = unsigned_of(*t);
    if (!ms || *ms > kMaxStepTimeoutMs) return refuse(index, "`timeout_ms` must be an integer 0 to 10000");
    timeout = std::chrono::milliseconds(*ms);
  }
  if (const value* w = step->if_contains("wait_for"); w && !w->is_null()) {
    auto check = parse_check_spec(*w, std::chrono::milliseconds(5000));
    if (!check) return refuse(index, "wait_for: " + check.error().full());
    out.wait_for = std::move(*check);
  }
  if (const value* e = step->if_contains("expect"); e && !e->is_null()) {
    if (const auto* list = e->if_array()) {
      if (list->empty() || list->size() > kMaxExpect) return refuse(index, "`expect` must hold 1 to 4 checks");
      // The position in the text counts from 1, unlike the step's index: a bad second check is
      // reported as `expect 2: `.
      for (std::size_t k = 0; k < list->size(); ++k) {
        auto check = parse_check_spec((*list)[k], std::chrono::milliseconds(2000));
        if (!check) return refuse(index, "expect " + std::to_string(k + 1) + ": " + check.error().full());
        out.expect.push_back(std::move(*check));
      }
    } else {
      auto check = parse_check_spec(*e, std::chrono::milliseconds(2000));
      if (!check) return refuse(index, "expect: " + check.error().full());
      out.expect.push_back(std::move(*check));
    }
  }
  // Without a tool the step is valid if it holds a check. The checks are parsed by now, so a
  // malformed one is refused with its own message and not as an empty step.
  if (!tool_name) {
    if (!out.wait_for && out.expect.empty()) {
      return refuse(index, "empty step: give an action ({tool, args} or {<tool>: args}) or a wait_for/expect check");
    }
    return out;
  }

  object args;
  if (raw_args && raw_args->is_object()) args = raw_args->get_object();
  else if (raw_args && !raw_args->is_null()) return refuse(index, "`args` must be an object");

  // The name: aliases, bare key names and triple_click, then the rewrites
  // that hand a call to the tool that performs it.
  std::string tool = *tool_name;
  // Marks a step whose name was itself a key, which keeps it a key press: {"enter": {"key":
  // "asterisk"}} stays press_key, while the same key under press_key turns into typed text.
  bool key_alias = false;
  // These aliases match by exact case, unlike the key names below. `press` is a click when it has
  // a target and no `key`, so {"role": "button", "name": "OK"} clicks and {"key": "a"} presses.
  if (tool == "press") {
    const bool targets = !args.contains("key") &&
                         std::ranges::any_of(std::array{"element_token", "element_index", "role", "name", "label", "x"},
                                             [&](const char* k) { return args.contains(k); });
    tool = targets ? "click" : "press_key";
  } else if (tool == "key" || tool == "keypress") {
    tool = "press_key";
  } else if (tool == "type") {
    tool = "type_text";
  } else if (tool == "set") {
    tool = "set_value";
  } else if (tool == "hover" || tool == "mouse_move") {
    tool = "move_cursor";
  }
  if (!tool.empty()) {
    const std::string lowered = text::ascii_lower(tool);
    if (std::ranges::find(kBareKeys, lowered) != kBareKeys.end()) {
      // Values given by the caller win over those implied by the name: {"enter": {"key": "tab"}}
      // presses tab, and triple_click keeps a given `count` of 2.
      if (!args.contains("key")) args["key"] = lowered;
      tool = "press_key";
      key_alias = true;
    } else if (lowered == "triple_click") {
      if (!args.contains("count")) args["count"] = 3;
      tool = "click";
    }
  }
  // Must come before the press_key rewrite, since a single key may pass through both: {"keys":
  // ["?"]} first becomes press_key with `?`, then type_text with `?`. A combination such as
  // `ctrl+c` stays a hotkey.
  if (tool == "hotkey") {
    const value* keys = args.if_contains("keys");
    std::optional<std::string> single;
    if (keys && keys->is_string() && !engine::is_key_combination(keys->get_string())) {
      single = std::string(keys->get_string());
    } else if (keys && keys->is_array() && keys->get_array().size() == 1 && keys->get_array()[0].is_string()) {
      single = std::string(keys->get_array()[0].get_string());
    }
    if (single) {
      // `keys` points into `args` and is invalid after the erase; `single` holds its own copy of
      // the text.
      args.erase("keys");
      args["key"] = *single;
      tool = "press_key";
    }
  }
  if (tool == "press_key" && !key_alias) {
    const value* key = args.if_contains("key");
    const value* modifiers = args.if_contains("modifiers");
    // An empty modifiers array counts as none. With a modifier the key is left as a press, as for
    // `asterisk` with ctrl.
    const bool has_modifiers = modifiers && modifiers->is_array() && !modifiers->get_array().empty();
    if (key && key->is_string() && !has_modifiers) {
      if (auto typed = engine::typed_char_for_key(key->get_string())) {
        args.erase("key");
        args.erase("modifiers");
        args["text"] = *typed;
        tool = "type_text";
      }
    }
  }
  // Tested on the rewritten name so that aliases pass, but the refusals quote the caller's own
  // spelling.
  if (std::ranges::find(kBatchableTools, tool) == kBatchableTools.end()) {
    if (std::ranges::find(kReadTools, tool) != kReadTools.end()) {
      return refuse(index, "`" + *tool_name +
                               "` reads state and a batch only acts. Put get_window_state arguments in `observe` (one "
                               "read after the last step; a get_window_state as the last step is taken as `observe`), "
                               "or use a wait_for/expect check, or split the batch where you need to look. Batchable "
                               "tools: " +
                               joined_tools());
    }
    return refuse(index, "`" + *tool_name + "` cannot run in a batch; allowed tools: " + joined_tools());
  }

  value args_value(std::move(args));
  // Strings are converted before the schema is applied, so an `x` given as "12" arrives as 12.0.
  // An unregistered tool skips this and is caught later by validate_step_arguments.
  if (const auto* descriptor = lookup_tool_descriptor(registry, tool)) {
    engine::coerce_string_arguments(descriptor->input_schema, args_value);
  }
  object& arguments = args_value.get_object();
  if (auto refused = apply_batch_session(arguments, session)) return refuse(index, *refused);
  // Splits the naming members from the rest: type_text with `text`, `app` and `role` keeps just
  // `text` in its arguments, and the other two go into the selector and the locator.
  auto target = read_step_target(arguments);
  if (!target) return refuse(index, tool + ": " + target.error().full());
  if (auto refused = engine::normalize_tool_arguments(tool, args_value)) return refuse(index, tool + ": " + *refused);
  auto& [selector, locator] = *target;
  const bool names_element = locator.role || locator.name;
  if (names_element) {
    if (tool == "drag") return refuse(index, "drag takes coordinates; it cannot target an element by name");
    for (auto field : {"element_token", "element_index", "x", "y"}) {
      if (arguments.contains(field)) {
        return refuse(index, tool + ": target by role/name OR by `" + std::string(field) + "`, not both");
      }
    }
  }
  // The schema is applied to a copy, because a named element or window is not resolved yet while
  // the schema may already require its pid, window_id or token. The values filled in below are
  // placeholders for this check and never reach the action.
  value check = arguments;
  auto& copy = check.get_object();
  const bool names_none = !names_element && !selector.app && !selector.window && !selector.pid && !selector.window_id;
  if (names_element || selector.app || selector.window ||
      (names_none && window_known && tool_schema_declares(registry, tool, "pid"))) {
    if (!copy.contains("pid")) copy["pid"] = 1;
    // `window_id` goes in only where the schema declares it, so a schema that admits no extra
    // members does not fail on the placeholder.
    if (!copy.contains("window_id") && tool_schema_declares(registry, tool, "window_id")) copy["window_id"] = 1;
  }
  if (names_element) copy["element_token"] = "s00000001:1";
  if (auto invalid = validate_step_arguments(registry, tool, check)) return refuse(index, tool + ": " + *invalid);

  // `arguments` is emptied by the move and must not be read afterwards. The action gets the real
  // arguments, without the placeholders.
  out.action = StepAction{selector, locator, timeout, std::move(arguments), tool};
  return out;
}

}  // namespace quv::batch
