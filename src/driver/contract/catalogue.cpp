#include "driver/contract/catalogue.hpp"

#include <algorithm>
#include <array>

#include "driver/contract/clipboard_inputs.hpp"
#include "driver/contract/clipboard_outputs.hpp"
#include "driver/contract/cursor_inputs.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/contract/session_inputs.hpp"
#include "driver/contract/session_outputs.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/contract/verification.hpp"
#include "driver/contract/visual.hpp"
#include "driver/contract/visual_checks.hpp"
#include "driver/contract/windows.hpp"

namespace quv::contract {

namespace {

using Fidelity = SchemaFidelity;
using Schema = boost::json::value (*)();
using enum CursorAction;

constexpr ToolAnnotations kReadOnly{.read_only = true};
constexpr ToolAnnotations kReadOnlyIdempotent{.read_only = true, .idempotent = true};
constexpr ToolAnnotations kIdempotent{.idempotent = true};
constexpr ToolAnnotations kDestructiveIdempotent{.destructive = true, .idempotent = true};
constexpr ToolAnnotations kDestructiveOpenWorld{.destructive = true, .open_world = true};
constexpr ToolAnnotations kOpenWorld{.open_world = true};

// One entry; `cursor` none for the tools the cursor shows nothing for.
struct Spec {
  std::string_view name;
  std::string_view description;
  std::vector<std::string> capability_ids;
  Schema input;
  Schema output;
  OutputCheck check;
  ToolAnnotations annotations;
  Fidelity fidelity;
  std::optional<CursorAction> cursor;
};

ContractToolDescriptor entry(Spec s) {
  ContractToolDescriptor d;
  d.name = s.name;
  d.description = s.description;
  d.platforms = {DesktopPlatform::macos, DesktopPlatform::windows, DesktopPlatform::linux_};
  d.capability_ids = std::move(s.capability_ids);
  d.input_schema = s.input();
  d.output_schema = s.output();
  d.output_check = s.check;
  d.annotations = s.annotations;
  d.schema_fidelity = s.fidelity;
  if (s.cursor) d.cursor_hint = CursorHint{2, std::nullopt, *s.cursor};
  return d;
}

ContractToolDescriptor start_session_descriptor() {
  return entry({"start_session",
                "Optionally create or return a lifecycle session before acting. For multi-call "
                "work, prefer a short public `session` label and repeat it on every call that "
                "accepts it; an omitted value uses the authenticated transport lease's implicit "
                "session instead. This tool is optional because an ordinary action can create or "
                "reuse a named run directly. Use it to set the initial cursor theme before acting "
                "or to revive a public name after it has ended; ordinary actions never revive "
                "ended names. `capture_scope` is deprecated compatibility input; new callers "
                "select window or desktop modality per action. Idempotent.",
                {"session.lifecycle.start", "session.capture_scope"},
                &start_session_input_schema, &start_session_output_schema,
                &check_start_session_output, kIdempotent, Fidelity::canonical_runtime, system});
}

std::vector<ContractToolDescriptor> session_tool_descriptors() {
  std::vector<ContractToolDescriptor> e;
  e.push_back(entry({"get_session",
                     "Read content-free lifecycle, cursor, recording, and idle status for one "
                     "session visible to this authenticated transport. Omit `session` to inspect "
                     "its implicit session.",
                     {"session.lifecycle.read"}, &get_session_input_schema,
                     &get_session_output_schema, &check_get_session_output, kReadOnlyIdempotent,
                     Fidelity::canonical_runtime, system}));
  e.push_back(entry({"list_sessions",
                     "List content-free lifecycle summaries attached to this authenticated "
                     "transport lease. It does not enumerate other callers' sessions.",
                     {"session.lifecycle.list"}, &list_sessions_input_schema,
                     &list_sessions_output_schema, &check_list_sessions_output,
                     kReadOnlyIdempotent, Fidelity::canonical_runtime, system}));
  e.push_back(entry({"end_session",
                     "End one visible lifecycle session and run its cursor, recording, "
                     "configuration, and other cleanup hooks exactly once. Omit `session` to end "
                     "the authenticated transport's implicit session. Idempotent.",
                     {"session.lifecycle.end"}, &end_session_input_schema,
                     &end_session_output_schema, &check_end_session_output,
                     kDestructiveIdempotent, Fidelity::canonical_runtime, system}));
  return e;
}

std::vector<ContractToolDescriptor> desktop_tool_descriptors() {
  constexpr auto portable = Fidelity::portable_subset;
  auto action = [](Spec s) {
    s.output = &action_result_output_schema;
    s.check = &check_action_output;
    return entry(std::move(s));
  };
  std::vector<ContractToolDescriptor> e;
  e.push_back(entry({"list_apps", "Discover installed and running native applications.",
                     {"app.list"}, &list_apps_input_schema, &list_apps_output_schema,
                     &validate_list_apps_output, kReadOnlyIdempotent, portable, observe}));
  e.push_back(entry({"list_windows",
                     "Discover exact native windows and observable bounds and stacking order.",
                     {"window.list"}, &list_windows_input_schema, &list_windows_output_schema,
                     &validate_list_windows_output, kReadOnlyIdempotent, portable, observe}));
  e.push_back(entry({"get_window_state",
                     "Observe an exact native window with snapshot-bound elements and optional "
                     "screenshots.",
                     {"accessibility.window_state", "accessibility.tree",
                      "accessibility.tree.structured", "accessibility.tree.bounded",
                      "accessibility.element_tokens", "screen.capture", "screen.capture.window"},
                     [] { return get_window_state_input_schema(); },
                     [] { return window_state_output_schema(); }, &validate_window_state_output,
                     kReadOnly, portable, observe}));
  e.push_back(entry({"get_desktop_state",
                     "Capture the complete primary display at native resolution for a "
                     "desktop-scope GUI loop.",
                     {"screen.capture", "screen.dimensions"}, &get_desktop_state_input_schema,
                     &desktop_state_output_schema, &check_desktop_state_output, kReadOnly,
                     portable, observe}));
  e.push_back(entry({"get_screen_size",
                     "Return the primary display dimensions and scale factor in the platform's "
                     "desktop coordinate space.",
                     {"screen.dimensions"}, &get_screen_size_input_schema,
                     &screen_size_output_schema, &check_screen_size_output, kReadOnlyIdempotent,
                     portable, observe}));
  e.push_back(entry({"get_cursor_position",
                     "Return the OS cursor position when the platform can observe it.",
                     {"screen.cursor.position"}, &get_cursor_position_input_schema,
                     &cursor_position_output_schema, &check_cursor_position_output,
                     kReadOnlyIdempotent, portable, observe}));
  e.push_back(action({"move_cursor", "Move the real OS pointer in get_desktop_state coordinates.",
                      {"agent_cursor.move", "input.pointer.move"}, &move_cursor_input_schema,
                      nullptr, nullptr, kIdempotent, portable, navigate}));
  e.push_back(action({"set_window_frame",
                      "Set one exact top-level window's frame in the desktop-coordinate space "
                      "reported by list_windows and verify the resulting geometry through an "
                      "independent readback.",
                      {"window.frame.set"}, &set_window_frame_input_schema, nullptr, nullptr,
                      kIdempotent, portable, app}));
  e.push_back(action(
      {"invoke_menu",
       "Resolve an exact application-menu path one live native level at a time and normally "
       "invoke its final item through accessibility APIs. Missing, ambiguous, structurally "
       "mismatched, and other disabled segments fail closed; this tool never falls back to "
       "pixels. On macOS, a disabled Save (\u2318S) in a background document window with a known "
       "document path is saved through the app\u2019s scripting interface using Apple Events "
       "instead, without activating the app. This requires per-app Automation consent and may "
       "show macOS\u2019s first-use consent prompt; denied permission refuses the save.",
       {"menu.path.invoke", "accessibility.menu.native", "input.delivery_mode"},
       &invoke_menu_input_schema, nullptr, nullptr, kDestructiveOpenWorld, portable, app}));
  e.push_back(action({"click",
                      "Click coordinates or a snapshot-bound element with an explicit target and "
                      "delivery mode.",
                      {"input.pointer.click", "input.pointer.click.left",
                       "accessibility.element_tokens", "input.delivery_mode"},
                      &click_input_schema, nullptr, nullptr, kDestructiveOpenWorld, portable,
                      click}));
  e.push_back(action({"drag", "Drag between two absolute points in get_desktop_state coordinates.",
                      {"input.pointer.drag"}, &drag_input_schema, nullptr, nullptr,
                      kDestructiveOpenWorld, portable, drag}));
  e.push_back(action({"scroll", "Scroll at an absolute point in get_desktop_state coordinates.",
                      {"input.pointer.scroll", "accessibility.element_tokens"},
                      &scroll_input_schema, nullptr, nullptr, kOpenWorld, portable, scroll}));
  e.push_back(entry({"clipboard_read",
                     "List available system clipboard types and optionally return "
                     "privacy-sensitive plain text. Clipboard content is never retained in "
                     "telemetry.",
                     {"clipboard.read", "clipboard.types"}, &clipboard_read_input_schema,
                     &clipboard_read_output_schema, &check_clipboard_read_output, kReadOnly,
                     Fidelity::canonical_runtime, observe}));
  e.push_back(entry({"clipboard_write",
                     "Replace the system clipboard with exactly one value: plain text, an image "
                     "from an absolute local path, or a file URL from an absolute local path. "
                     "Returns the available types for read-back before paste.",
                     {"clipboard.write", "clipboard.write.text", "clipboard.write.image",
                      "clipboard.write.file_url", "clipboard.types"},
                     &clipboard_write_input_schema, &clipboard_write_output_schema,
                     &check_clipboard_write_output, kDestructiveIdempotent,
                     Fidelity::canonical_runtime, text}));
  e.push_back(action({"type_text", "Type text into the current foreground desktop application.",
                      {"input.keyboard.type", "input.keyboard.type.terminal_safe",
                       "accessibility.element_tokens"},
                      &type_text_input_schema, nullptr, nullptr, kDestructiveOpenWorld, portable,
                      text}));
  e.push_back(action({"press_key",
                      "Press one key, with optional modifiers, in the foreground desktop "
                      "application.",
                      {"input.keyboard.press", "accessibility.element_tokens"},
                      &press_key_input_schema, nullptr, nullptr, kDestructiveOpenWorld, portable,
                      key}));
  e.push_back(action({"hotkey", "Press a key chord in the foreground desktop application.",
                      {"input.keyboard.hotkey"}, &hotkey_input_schema, nullptr, nullptr,
                      kDestructiveOpenWorld, portable, key}));
  return e;
}

std::vector<ContractToolDescriptor> cursor_tool_descriptors() {
  constexpr auto canonical = Fidelity::canonical_runtime;
  std::vector<ContractToolDescriptor> e;
  e.push_back(entry({"set_agent_cursor_enabled",
                     "Show or hide the agent cursor owned by a session.",
                     {"agent_cursor.set_enabled"}, &set_agent_cursor_enabled_input_schema,
                     &set_agent_cursor_enabled_output_schema,
                     &check_set_agent_cursor_enabled_output, kIdempotent, canonical,
                     std::nullopt}));
  e.push_back(entry({"set_agent_cursor_motion",
                     "Configure the movement style, timing, effects and visibility timing for a "
                     "session cursor.",
                     {"agent_cursor.set_motion"}, &set_agent_cursor_motion_input_schema,
                     &set_agent_cursor_motion_output_schema, &check_set_agent_cursor_motion_output,
                     kIdempotent, canonical, std::nullopt}));
  e.push_back(entry({"set_agent_cursor_theme",
                     "Select an already-installed cursor theme for a session.",
                     {"agent_cursor.set_theme"}, &set_agent_cursor_theme_input_schema,
                     &set_agent_cursor_theme_output_schema, &check_set_agent_cursor_theme_output,
                     kIdempotent, canonical, std::nullopt}));
  e.push_back(entry({"get_agent_cursor_state",
                     "Return the session cursor's theme, semantic playback, position, visibility, "
                     "and motion.",
                     {"agent_cursor.state"}, &get_agent_cursor_state_input_schema,
                     &get_agent_cursor_state_output_schema, &check_get_agent_cursor_state_output,
                     kReadOnlyIdempotent, canonical, std::nullopt}));
  return e;
}

ContractToolDescriptor verify_state_descriptor() {
  return entry({"verify_state",
                "Deterministically verify bounded predicates against one exact window. The "
                "driver evaluates structured window/accessibility state and may return the final "
                "screenshot as uninterpreted visual evidence for a multimodal caller. Predicate "
                "results are satisfied, unsatisfied, or unknown; unknown never implies success. "
                "Accessibility projections are conservative: absence remains unknown unless the "
                "observed search domain is proven exhaustive.",
                {"state.verify", "state.verify.window", "state.verify.element",
                 "state.observe.visual_evidence"},
                &verify_state_input_schema, &verify_state_output_schema,
                &check_verify_state_output, kReadOnly, Fidelity::portable_subset, std::nullopt});
}

ContractToolDescriptor parse_visual_regions_descriptor() {
  auto d = entry({"parse_visual_regions",
                  "Parse one immutable registered capture into model-neutral text and icon "
                  "regions.",
                  {"visual.regions.parse", "screen.capture.registry.read"},
                  &parse_visual_regions_input_schema,
                  [] { return parse_visual_regions_output_schema(); },
                  &validate_parse_visual_regions_output, kReadOnlyIdempotent,
                  Fidelity::canonical_runtime, observe});
  d.error_schema = parse_visual_regions_error_schema();
  return d;
}

ContractToolCatalogue build_contract_tool_catalogue() {
  ContractToolCatalogue c;
  auto append = [&](std::vector<ContractToolDescriptor> more) {
    for (auto& d : more) c.entries.push_back(std::move(d));
  };
  c.entries.push_back(start_session_descriptor());
  append(session_tool_descriptors());
  append(desktop_tool_descriptors());
  append(cursor_tool_descriptors());
  c.entries.push_back(verify_state_descriptor());
  c.entries.push_back(parse_visual_regions_descriptor());
  std::stable_sort(c.entries.begin(), c.entries.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return c;
}

}  // namespace

const ContractToolCatalogue& contract_tool_catalogue() {
  static const ContractToolCatalogue catalogue = build_contract_tool_catalogue();
  return catalogue;
}

const ContractToolDescriptor* find_contract_tool(std::string_view name) {
  for (const auto& e : contract_tool_catalogue().entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool is_action_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 20> kActionTools = {
      "drag",          "click",          "scroll",          "hotkey",           "type_text",
      "press_key",     "set_value",      "mouse_drag",      "right_click",      "move_cursor",
      "invoke_menu",   "double_click",   "browser_type",    "browser_click",    "mouse_button_up",
      "type_text_chars", "browser_pointer", "set_window_frame", "mouse_button_down",
      "parallel_mouse_drag"};
  return std::find(kActionTools.begin(), kActionTools.end(), tool) != kActionTools.end();
}

TypedOutput read_typed_output(std::string_view tool, const boost::json::value& output) {
  if (is_action_tool(tool)) {
    auto result = read_action_result(output);
    if (!result) return TypedOutputRefused{result.error().message};
    // A result that reads but breaks a rule (a confirmation without evidence,
    // an error beside a delivered input) must not pass as the tool's answer.
    if (auto broken = validate_action_result(*result)) return TypedOutputRefused{std::string(message(*broken))};
    return TypedOutputRead{std::move(*result)};
  }
  const auto* entry = find_published_contract(tool);
  if (!entry || !entry->output_check) return NoTypedOutput{};
  if (auto refused = entry->output_check(output)) return TypedOutputRefused{std::move(*refused)};
  return TypedOutputRead{};
}

namespace {

const boost::json::value& shared_action_result_schema() {
  static const boost::json::value schema = action_result_output_schema();
  return schema;
}

boost::json::object requires_member(std::string_view name) { return {{"required", {name}}}; }

}  // namespace

std::optional<boost::json::value> tool_output_schema(std::string_view tool) {
  const boost::json::value* base = nullptr;
  if (is_action_tool(tool)) {
    base = &shared_action_result_schema();
  } else if (const auto* entry = find_contract_tool(tool); entry && entry->output_schema) {
    base = &*entry->output_schema;
  }
  if (!base) return std::nullopt;
  boost::json::object envelope{
      {"type", "object"},
      {"additionalProperties", true},
      {"anyOf", {requires_member("refusal"), requires_member("status"), requires_member("code")}}};
  return boost::json::object{{"type", "object"}, {"anyOf", {*base, std::move(envelope)}}};
}

}  // namespace quv::contract
