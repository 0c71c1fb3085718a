#include "driver/batch/run_steps.hpp"

#include <algorithm>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/contract/target.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::batch {

namespace asio = boost::asio;
namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::size_t kMaxSteps = 64;
constexpr std::uint64_t kMaxDelayMs = 2000;

constexpr std::string_view kDescription =
    "The default way to act: run one or more action tools in ONE call, in order, stop at the first failure, and "
    "(with `observe`) get what changed in the same response. Use it whenever you know the next action(s) and would "
    "otherwise re-read the window after them: fill three fields, click, and see the result in one call instead of "
    "five. Even a single step plus `observe:{}` replaces an action call followed by a get_window_state call. Each "
    "step is `{tool, args}` where `tool` is one of click, double_click, right_click, set_value, type_text, "
    "press_key, hotkey, scroll, drag, move_cursor and `args` are exactly that tool's arguments. `pid` and "
    "`window_id` (or `app`/`window`) on run_steps itself are the default window of every step that names none. "
    "Reads (get_window_state, zoom) do not run between steps: one there is skipped; a get_window_state last is the "
    "`observe`, a zoom last runs after it. Steps pass the same checks as direct calls. Element tokens and "
    "element_index values come from a get_window_state read before the batch; a step that changes the UI can "
    "invalidate later element targets, so put element-targeted actions before the actions that reshuffle the "
    "window, or target later steps by role/name. A token that went stale is retried once on the element with the "
    "same role and label, if exactly one matches.\n\n"
    "Returns per-step status (`ok` or the error message) and, when `observe` is given, ONE bounded get_window_state "
    "read after the last executed step (after a failure caused by a dialog holding focus, that dialog is read, even "
    "without `observe`). A step refused because its app ignores background input says how to re-send it; "
    "`foreground_fallback:true` retries such steps in the foreground once (the window is activated). That read is a "
    "`since:\"latest\"` diff by default: only the rows that changed since your last read of the window, plus a new "
    "snapshot_id. Without `observe` nothing is read. `delay_ms` pauses between steps (max 2000). At most 64 steps; "
    "`delivery_mode` on run_steps is the default for its steps.\n\n"
    "TARGET BY NAME (no earlier read needed, so one batch can cross screens): a step can be written `{\"click\": "
    "{...args}}` as well as `{tool, args}`, and its args may name the target instead of carrying a token: `role` "
    "(button, textfield, link, checkbox, menuitem, ...; AX/UIA/AT-SPI names also work), `name` (the element's label; "
    "exact match wins over substring, case-insensitive), `nth` (0-based, when several match), and `app` (app name or "
    "bundle id) and/or `window` (title substring) instead of pid/window_id. The batch reads the window fresh, waits "
    "up to 3 s (step `timeout_ms`, max 10000) for the element to appear, and acts on it; with only `app` it uses that "
    "app's frontmost window, so a dialog that opened on top is found. Later steps inherit the window, so name `app` "
    "once. The first lookup in a window also reads it once for `observe`, so the end diff shows what the batch "
    "changed even in a window you never read. Several matches fail with the candidates listed; add `nth` or a "
    "fuller name.\n\n"
    "WAITS AND CHECKS: a step may add `wait_for` (checked before its action) and `expect` (one check or up to 4, "
    "checked after it); a step may also be only a check. A check is {role?, name?, text?, gone?, value?, "
    "value_contains?, enabled?, selected?, app?, window?, timeout_ms?}: `text` matches any row of the tree, static "
    "text included; `gone:true` waits for it to disappear. Checks poll until they hold or time out (wait_for 5 s, "
    "expect 2 s, max 10 s), and a check that does not hold fails the step with what was found instead. The report "
    "says which step failed, in which phase (wait_for, find, action, expect) and why. Whole batch: at most 60 s.\n\n"
    "Example (fill a form, submit, confirm the dialog, check the result):\n"
    R"({"steps":[{"set_value":{"app":"Example","role":"textfield","name":"Email","value":"user@example.com"}},)"
    R"({"click":{"role":"button","name":"Submit"},"expect":[{"role":"button","name":"Confirm"}]},)"
    R"({"click":{"role":"button","name":"Confirm"},"expect":[{"name":"Confirm","gone":true},{"text":"Thanks"}]}],)"
    R"("observe":{}})";

// The tool names a step takes, in kBatchableTools' order.
enum class BatchableTool : std::uint8_t {};
constexpr auto json_enum(BatchableTool) {
  return contract::contract_enum<BatchableTool, kBatchableTools.size()>(kBatchableTools);
}

boost::json::object expect_schema() {
  boost::json::object s{{"type", "array"}, {"maxItems", kMaxExpect}};
  s["items"] = contract::object_schema();
  return s;
}

// The input's tables, for its schema; the batch reads the members with its
// own texts.
struct StepInput {
  std::optional<BatchableTool> tool;
  std::optional<value> args, wait_for, expect;
  std::optional<std::int64_t> timeout_ms;
  static constexpr std::string_view json_name = "StepInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = StepInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("tool", &S::tool).describe("Action tool to run."),
      contract::optional("args", &S::args)
          .with_schema(&contract::object_schema)
          .describe("Arguments for that tool, as in a direct call, optionally with role/name/nth/app/window to "
                    "name the target instead of pid/window_id/element_token."),
      contract::optional("wait_for", &S::wait_for)
          .with_schema(&contract::object_schema)
          .describe("Check that must hold before the action: {role?, name?, text?, gone?, app?, window?, "
                    "timeout_ms?}. Default timeout 5000 ms."),
      contract::optional("expect", &S::expect)
          .with_schema(&expect_schema)
          .describe("Up to 4 checks that must hold after the action: {role?, name?, text?, gone?, value?, "
                    "value_contains?, enabled?, selected?, app?, window?, timeout_ms?}. Default timeout 2000 ms."),
      contract::optional("timeout_ms", &S::timeout_ms)
          .with_schema(+[] { return contract::bounded_integer_schema(0, static_cast<std::int64_t>(kMaxStepTimeoutMs)); })
          .describe("How long a named target may take to appear. Default 3000.")};
};

boost::json::object steps_schema() {
  boost::json::object s{{"type", "array"}, {"minItems", 1}, {"maxItems", kMaxSteps}};
  s["items"] = velmoran::json::schema_of<StepInput>();
  return s;
}

struct RunStepsInput {
  std::vector<StepInput> steps;
  std::optional<std::int64_t> delay_ms, pid, window_id;
  std::optional<std::string> app, window;
  std::optional<contract::InputDeliveryMode> delivery_mode;
  std::optional<bool> foreground_fallback;
  std::optional<value> observe;
  static constexpr std::string_view json_name = "RunStepsInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = RunStepsInput;
  static constexpr auto json_fields = std::tuple{
      contract::required("steps", &S::steps)
          .with_schema(&steps_schema)
          .describe("Ordered actions. Execution stops at the first failing step. Each step is {tool, args}, {tool, "
                    "<argument fields beside tool>} or {<tool>: args}, plus optional wait_for / expect / "
                    "timeout_ms; a step may also be only a wait_for or expect check."),
      contract::optional("delay_ms", &S::delay_ms)
          .with_schema(+[] { return contract::bounded_integer_schema(0, static_cast<std::int64_t>(kMaxDelayMs)); })
          .describe("Pause between steps in milliseconds (not after the last). Default 0."),
      contract::optional("pid", &S::pid)
          .with_schema(&contract::integer_schema)
          .describe("Default pid for steps that name no window (a step's own pid/window_id/app/window wins)."),
      contract::optional("window_id", &S::window_id)
          .with_schema(&contract::integer_schema)
          .describe("Default window_id for steps that name no window, with `pid`."),
      contract::optional("app", &S::app).describe("Default app (name or bundle id) for steps that name no window."),
      contract::optional("window", &S::window).describe("Default window title substring for steps that name no window."),
      contract::optional("delivery_mode", &S::delivery_mode)
          .describe("Default delivery_mode for steps whose tool takes one and that set none."),
      contract::optional("foreground_fallback", &S::foreground_fallback)
          .describe("When a step is refused because its target ignores background input (Electron, LibreOffice "
                    "and other toolkits), retry it once with delivery_mode:\"foreground\": the window is activated "
                    "and the pointer may move. Default false."),
      contract::optional("observe", &S::observe)
          .with_schema(&contract::object_schema)
          .describe("Optional end-of-batch observation: arguments for ONE get_window_state call. `pid` and "
                    "`window_id` default to those of the last step that names both. Defaults to since=\"latest\" "
                    "(only what changed since your last read of that window with the same "
                    "query/max_elements/max_depth; a full read when there is none), include_screenshot=false and "
                    "max_elements=250; pass include_screenshot=true to see the window, or since=null for a full "
                    "read. Omit to read nothing. {} observes the last window.")};
};

value input_schema() {
  value schema =
      contract::input_schema_for<RunStepsInput>(false, contract::EmptyRequired::listed, contract::Inner::as_declared);
  velmoran::json::sort_keys(schema);
  return schema;
}

bool is_read_name(std::string_view name) { return std::ranges::find(kReadTools, name) != kReadTools.end(); }

std::unexpected<BatchReadError> batch_error(std::string message) {
  return std::unexpected(BatchReadError{std::nullopt, std::move(message)});
}

bool names_window(const WindowSelector& s) { return !s.empty(); }

// `observe` as get_window_state arguments with the batch's defaults.
std::expected<object, BatchReadError> read_observe_arguments(const engine::ToolRegistry& registry,
                                                             const value& observe, bool window_known,
                                                             const std::optional<std::string>& session) {
  value args;
  if (observe.is_bool() && observe.get_bool()) args = object{};
  else if (observe.is_object()) args = observe;
  else return batch_error("`observe` must be true or an object of get_window_state arguments");
  if (const auto* descriptor = lookup_tool_descriptor(registry, "get_window_state")) {
    engine::coerce_string_arguments(descriptor->input_schema, args);
  }
  object& o = args.get_object();
  if (auto refused = apply_batch_session(o, session)) return batch_error("observe: " + *refused);
  if (!(o.contains("pid") && o.contains("window_id")) && !window_known) {
    return batch_error("observe: `pid` and `window_id` are required (no step names a window to inherit from)");
  }
  if (!o.contains("include_screenshot")) o["include_screenshot"] = false;
  if (!o.contains("max_elements")) o["max_elements"] = 250;
  if (const value* since = o.if_contains("since")) {
    if (since->is_null()) o.erase("since");
  } else {
    const value* full = o.if_contains("full_output");
    if (!(full && full->is_bool() && full->get_bool())) o["since"] = "latest";
  }
  value check = o;
  if (!check.get_object().contains("pid")) check.get_object()["pid"] = 1;
  if (!check.get_object().contains("window_id")) check.get_object()["window_id"] = 1;
  if (auto invalid = validate_step_arguments(registry, "get_window_state", check)) {
    return batch_error("observe: " + *invalid);
  }
  return o;
}

}  // namespace

const engine::ToolDescriptor& run_steps_descriptor() {
  static const engine::ToolDescriptor descriptor{"run_steps", std::string(kDescription), input_schema(),
                                                 contract::ToolAnnotations{false, true, false, true}};
  return descriptor;
}

std::optional<std::pair<std::string, object>> classify_read_step(const value& step_value) {
  const auto* step = step_value.if_object();
  if (!step || step->contains("wait_for") || step->contains("expect")) return std::nullopt;
  std::string name;
  const value* args = nullptr;
  if (const value* tool = step->if_contains("tool")) {
    if (!tool->is_string()) return std::nullopt;
    name = std::string(tool->get_string());
    args = step->if_contains("args");
  } else {
    std::vector<const boost::json::key_value_pair*> keys;
    for (const auto* m : velmoran::json::members_by_key(*step)) {
      const auto k = m->key();
      if (k != "tool" && k != "args" && k != "expect" && k != "wait_for" && k != "timeout_ms") keys.push_back(m);
    }
    if (keys.size() != 1) return std::nullopt;
    name = std::string(keys[0]->key());
    args = &keys[0]->value();
  }
  if (text::ascii_lower(name) == "screenshot") name = "screenshot";
  else if (!is_read_name(name)) return std::nullopt;
  object arguments = args && args->is_object() ? args->get_object() : object{};
  return std::pair{std::move(name), std::move(arguments)};
}

std::expected<BatchPlan, BatchReadError> read_batch(const engine::ToolRegistry& registry, const value& arguments,
                                                    const BatchServices& services,
                                                    std::optional<std::string_view> session_label) {
  const auto* args = arguments.if_object();
  if (!args) return batch_error("arguments must be a JSON object");
  const value* steps_value = args->if_contains("steps");
  if (!steps_value || !steps_value->is_array()) return batch_error("`steps` must be a non-empty array");
  const array& steps = steps_value->get_array();
  if (steps.empty() || steps.size() > kMaxSteps) {
    return batch_error("`steps` must hold 1 to 64 items, got " + std::to_string(steps.size()));
  }
  BatchPlan plan;
  if (const value* delay = args->if_contains("delay_ms"); delay && !delay->is_null()) {
    auto ms = unsigned_of(*delay);
    if (!ms || *ms > kMaxDelayMs) return batch_error("`delay_ms` must be an integer 0 to 2000");
    plan.delay = std::chrono::milliseconds(*ms);
  }
  if (session_label) plan.session = std::string(*session_label);
  {
    object window;
    for (auto key : {"pid", "window_id", "app", "window"}) {
      if (const value* v = args->if_contains(key)) window[key] = *v;
    }
    auto target = read_step_target(window);
    if (!target) return batch_error(target.error().full());
    plan.default_window = target->first;
  }
  std::optional<std::string> delivery_mode;
  if (const value* mode = args->if_contains("delivery_mode"); mode && !mode->is_null()) {
    if (!mode->is_string() || (mode->get_string() != "background" && mode->get_string() != "foreground")) {
      return batch_error(R"(`delivery_mode` must be "background" or "foreground")");
    }
    delivery_mode = std::string(mode->get_string());
  }
  if (const value* fallback = args->if_contains("foreground_fallback"); fallback && !fallback->is_null()) {
    if (!fallback->is_bool()) return batch_error("`foreground_fallback` must be true or false");
    plan.foreground_fallback = fallback->get_bool();
  }
  std::optional<value> observe;
  if (const value* o = args->if_contains("observe"); o && !o->is_null() && !(o->is_bool() && !o->get_bool())) {
    observe = *o;
  }
  bool window_known = names_window(plan.default_window);

  // Reads after the last action: the observation, trailing zooms, or dropped.
  std::size_t n = steps.size();
  std::optional<object> step_observation;
  std::vector<std::pair<std::string, object>> reads;
  while (n > 1) {
    bool all_reads_before = true;
    for (std::size_t k = 0; k + 1 < n; ++k) {
      if (!classify_read_step(steps[k])) {
        all_reads_before = false;
        break;
      }
    }
    if (all_reads_before) break;
    auto last = classify_read_step(steps[n - 1]);
    if (!last) break;
    --n;
    if (last->first == "zoom") {
      reads.insert(reads.begin(), std::move(*last));
    } else if (last->first == "get_window_state") {
      if (!step_observation) step_observation = std::move(last->second);
    } else if (last->first == "screenshot") {
      if (!step_observation) step_observation = object{{"include_screenshot", true}};
    }
  }
  if (step_observation) {
    if (observe && observe->is_object()) {
      object merged = *step_observation;
      for (const auto& m : observe->get_object()) merged[m.key()] = m.value();
      observe = value(std::move(merged));
    } else {
      observe = value(std::move(*step_observation));
    }
  }
  bool has_action = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!classify_read_step(steps[k])) has_action = true;
  }
  std::optional<object> last_skipped_window_state;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto read = classify_read_step(steps[i]); read && has_action) {
      BatchStep skipped;
      skipped.skipped_read = read->first;
      if (read->first == "get_window_state") last_skipped_window_state = std::move(read->second);
      plan.steps.push_back(std::move(skipped));
      continue;
    }
    auto parsed = parse_step(registry, i, steps[i], plan.session, window_known);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    BatchStep& step = *parsed;
    if (step.action && delivery_mode && tool_schema_declares(registry, step.action->tool, "delivery_mode") &&
        !step.action->args.contains("delivery_mode")) {
      step.action->args["delivery_mode"] = *delivery_mode;
    }
    bool names = false;
    bool needs = false;
    if (step.action) {
      if (names_window(step.action->target)) {
        names = true;
      } else {
        if (services.token_window && services.token_window(value(step.action->args))) names = true;
        if (step.action->locator.names_element()) needs = true;
      }
    }
    if (step.wait_for) (names_window(step.wait_for->window) ? names : needs) = true;
    for (const auto& check : step.expect) (names_window(check.window) ? names : needs) = true;
    const bool known = names || window_known;
    if (needs && !known) {
      return std::unexpected(BatchReadError{
          i, "names an element but no window: add `app` (or pid and window_id) to this step or an earlier one"});
    }
    window_known = known;
    plan.steps.push_back(std::move(step));
  }
  if (!observe && window_known && last_skipped_window_state) observe = value(std::move(*last_skipped_window_state));
  if (!reads.empty() && window_known) {
    object o = observe && observe->is_object() ? observe->get_object() : object{};
    o["include_screenshot"] = true;
    observe = value(std::move(o));
  }
  if (observe) {
    auto read = read_observe_arguments(registry, *observe, window_known, plan.session);
    if (!read) return std::unexpected(std::move(read.error()));
    plan.observe = std::move(*read);
  }
  for (auto& [tool, read_args] : reads) {
    value v(std::move(read_args));
    if (const auto* descriptor = lookup_tool_descriptor(registry, tool)) {
      engine::coerce_string_arguments(descriptor->input_schema, v);
    }
    if (auto refused = apply_batch_session(v.get_object(), plan.session)) {
      return std::unexpected(labelled_batch_error(tool, *refused));
    }
    if (auto refused = engine::normalize_tool_arguments(tool, v)) {
      return std::unexpected(labelled_batch_error(tool, *refused));
    }
    plan.reads.emplace_back(tool, std::move(v.get_object()));
  }
  return plan;
}

engine::ToolResult rejection_result(const BatchReadError& error) {
  const std::string prefix = error.step ? "step " + std::to_string(*error.step + 1) + " of the batch: " : "";
  engine::ToolResult r = engine::tool_error_result("run_steps rejected before running anything: " + prefix + error.message);
  r.structured = object{{"code", "invalid_batch"},
                        {"detail", error.message},
                        {"executed", 0},
                        {"failed_step", error.step ? value(*error.step) : value(nullptr)},
                        {"ok", false}};
  return r;
}

namespace {

class RunStepsTool final : public engine::DriverTool {
 public:
  explicit RunStepsTool(RunStepsParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return run_steps_descriptor(); }

  asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    auto runtime = parts_.slot ? parts_.slot->upgrade() : nullptr;
    if (!runtime) co_return engine::tool_error_result("run_steps is not available: registry not initialised yet.");
    BatchServices services;
    services.registry = &runtime->registry();
    services.clock = parts_.clock;
    services.token_window = parts_.token_window;
    services.recent_read = parts_.recent_read;
    services.call = [outer = &scope, runtime](std::string name, value args,
                                              std::optional<engine::StepPacing> pacing) {
      return engine::call_tool_nested(outer, *runtime, std::move(name), std::move(args), pacing);
    };
    auto plan = read_batch(runtime->registry(), arguments, services, scope.public_label());
    if (!plan) co_return rejection_result(plan.error());
    auto running = run_batch(std::move(*plan), services);
    co_return co_await std::move(running);
  }

 private:
  RunStepsParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_run_steps_tool(RunStepsParts parts) {
  return std::make_unique<RunStepsTool>(std::move(parts));
}

}  // namespace quv::batch
