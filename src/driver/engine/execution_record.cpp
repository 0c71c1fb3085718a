#include "driver/engine/execution_record.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "base/text.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/target.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

namespace {

using boost::json::value;
using contract::ActionRoute;
using T = ActionTransport;

constexpr std::array<std::string_view, 36> kTransportNames{
    "agent_cursor_overlay",       "macos_ax_action",
    "macos_ax_value",             "macos_ax_window_frame",
    "macos_cg_event_pid",         "macos_cg_event_hid",
    "macos_apple_event",          "windows_uia_invoke",
    "windows_uia_toggle",         "windows_uia_selection",
    "windows_uia_expand_collapse", "windows_uia_value",
    "windows_uia_range_value",    "windows_uia_scroll",
    "windows_msaa_action",        "windows_post_message",
    "windows_targeted_injection", "windows_send_input",
    "windows_set_cursor_pos",     "windows_shell_execute",
    "windows_set_window_pos",     "linux_at_spi_action",
    "linux_at_spi_value",         "linux_pty",
    "linux_x_send_event",         "linux_x_test",
    "linux_x11_mpx_uinput",       "linux_libei",
    "linux_wayland_virtual_pointer", "linux_quv_compositor_inject",
    "linux_hyprland_isolated_input", "linux_hyprland_foreground_input",
    "linux_x11_configure_window", "browser_cdp_input_mouse",
    "browser_cdp_input_key",      "browser_cdp_runtime_function",
};

constexpr std::array<std::string_view, 8> kEvidenceNames{
    "accessibility_readback", "browser_readback", "value_readback",       "window_change",
    "native_api_result",      "screenshot_comparison", "event_receipt", "operator_observation",
};


std::optional<std::uint64_t> unsigned_of(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// The transport a reported route names, or none for a route not in the table.
std::optional<ActionTransport> reported_transport(std::string_view route, std::string_view tool,
                                                  bool fg) {
  if (route == "ax" || route == "ax_fg") {
    return is_one_of(tool, {"type_text", "set_value", "type_text_chars"}) ? T::windows_uia_value
                                                                          : T::windows_uia_invoke;
  }
  if (route == "uia") return tool == "scroll" ? T::windows_uia_scroll : T::windows_uia_invoke;
  if (route == "uia_expand_collapse") return T::windows_uia_expand_collapse;
  if (route == "msaa") return T::windows_msaa_action;
  if (route == "PostMessage" || route == "post_message") return T::windows_post_message;
  if (route == "key_events") return fg ? T::windows_send_input : T::windows_post_message;
  if (route == "key_events_fg" || route == "SendInput") return T::windows_send_input;
  if (route == "pixel") return fg ? T::windows_send_input : T::windows_targeted_injection;
  if (route == "cgevent") return fg ? T::macos_cg_event_hid : T::macos_cg_event_pid;
  if (is_one_of(route, {"hid", "cgevent_fg", "cgevent_hid"})) return T::macos_cg_event_hid;
  if (route == "appkit_activated") return T::macos_cg_event_pid;
  if (is_one_of(route, {"atspi", "x11_atspi", "wayland_atspi"})) return T::linux_at_spi_action;
  if (route == "pty") return T::linux_pty;
  if (route == "x11_xsendevent") return T::linux_x_send_event;
  // "XTest" is how the X11 desktop's own input paths name themselves.
  if (is_one_of(route, {"xtest", "XTest", "x11_pixel", "x11_pixel_fg", "x11_xtest_fg", "click_type_fg",
                        "xtest_desktop", "click_select_fg", "xtest_core_grab"})) {
    return T::linux_x_test;
  }
  if (is_one_of(route, {"mpx_uinput", "mpx_pointer", "click_type_mpx", "click_select_mpx"})) {
    return T::linux_x11_mpx_uinput;
  }
  if (route == "wayland_focused" || route == "wayland_activate") return T::linux_libei;
  if (route == "wayland_desktop") return T::linux_wayland_virtual_pointer;
  if (route == "quv_compositor_inject" || route == "wayland_quv_compositor") {
    return T::linux_quv_compositor_inject;
  }
  if (route == "trusted") return T::browser_cdp_input_mouse;
  if (route == "dom_event") return T::browser_cdp_runtime_function;
  return std::nullopt;
}

std::optional<ActionTransport> default_transport(std::string_view tool, const value& args,
                                                 bool fg) {
  bool desktop = string_at(args, "scope") == "desktop";
  if (tool == "move_cursor" && !desktop) return T::agent_cursor_overlay;
  if (tool == "browser_type") return T::browser_cdp_input_key;
  if (tool == "browser_click" || tool == "browser_pointer") {
    return string_at(args, "input_route") == "dom_event" ? T::browser_cdp_runtime_function
                                                          : T::browser_cdp_input_mouse;
  }
  if (desktop) return T::windows_send_input;
  if (is_one_of(tool, {"drag", "click", "scroll", "right_click", "double_click", "mouse_drag",
                       "mouse_button_up", "mouse_button_down", "parallel_mouse_drag"})) {
    return fg ? T::windows_send_input : T::windows_targeted_injection;
  }
  if (is_one_of(tool, {"hotkey", "type_text", "press_key", "type_text_chars"})) {
    return fg ? T::windows_send_input : T::windows_post_message;
  }
  if (tool == "set_value") return T::windows_uia_value;
  return std::nullopt;
}

// What does on X11 what the Windows transport does: accessibility actions
// and values through AT-SPI, input through XTest, and background keys
// through the accessibility layer (text inserted, a combination carried out
// as the accelerator it names).
ActionTransport linux_transport(ActionTransport t, std::string_view tool) {
  switch (t) {
    case T::windows_uia_value:
    case T::windows_uia_range_value: return T::linux_at_spi_value;
    case T::windows_uia_invoke:
    case T::windows_uia_toggle:
    case T::windows_uia_selection:
    case T::windows_uia_expand_collapse:
    case T::windows_uia_scroll:
    case T::windows_msaa_action: return T::linux_at_spi_action;
    case T::windows_post_message:
      return is_one_of(tool, {"type_text", "type_text_chars"}) ? T::linux_at_spi_value : T::linux_at_spi_action;
    case T::windows_targeted_injection:
    case T::windows_send_input:
    case T::windows_set_cursor_pos: return T::linux_x_test;
    case T::windows_set_window_pos: return T::linux_x11_configure_window;
    default: return t;
  }
}

std::optional<EscalationStep> escalation_of(const value& out, bool& decided) {
  decided = false;
  const auto* e = member(out, "escalation");
  if (e) {
    decided = true;  // any escalation entry silences the refusal codes
    auto recommended = string_at(*e, "recommended");
    if (!recommended) return std::nullopt;
    if (*recommended == "px" || *recommended == "pixel") return EscalationStep::retry_with_pixel_target;
    if (*recommended == "page") return EscalationStep::retry_with_page_action;
    if (*recommended == "session") return EscalationStep::expand_capture_scope;
    if (*recommended == "foreground") return EscalationStep::retry_with_foreground_delivery;
    return std::nullopt;
  }
  auto code = string_pointer(out, "/refusal/code");
  if (!code) return std::nullopt;
  if (is_one_of(*code, {"browser_ref_stale", "browser_tab_required", "browser_binding_stale",
                        "browser_tab_not_found", "browser_binding_ambiguous",
                        "browser_action_unavailable", "browser_wrong_target_refused",
                        "browser_input_trust_unavailable"})) {
    return EscalationStep::refresh_page_state;
  }
  if (is_one_of(*code, {"browser_consent_revoked", "browser_consent_required",
                        "browser_origin_outside_scope"})) {
    return EscalationStep::request_permission;
  }
  if (is_one_of(*code, {"browser_requires_setup", "browser_route_unavailable",
                        "browser_reconnect_exhausted", "browser_endpoint_owner_mismatch"})) {
    return EscalationStep::prepare_session;
  }
  return std::nullopt;
}

void add_evidence(ExecutionRecord& r, EvidenceKind kind, std::string detail) {
  for (const auto& e : r.evidence) {
    if (e.kind == kind) return;  // the first of a kind wins
  }
  r.evidence.push_back({kind, std::move(detail)});
}

// Effect prefixes of summary lines after an effect that is not confirmed.
std::string_view effect_prefix(ActionEffect e) {
  switch (e) {
    case ActionEffect::confirmed: return {};
    case ActionEffect::partial: return "Partly done:";
    case ActionEffect::unverifiable: return "Sent, effect not verified:";
    case ActionEffect::suspected_noop: return "Sent, but probably had no effect:";
    case ActionEffect::refused: return "Refused:";
  }
  return {};
}

contract::ActionEscalation escalation_for(EscalationStep step, ActionEffect effect) {
  using Tg = contract::ActionEscalationTarget;
  using Rs = contract::ActionEscalationReason;
  static constexpr std::array<std::pair<Tg, Rs>, 9> table{{
      {Tg::foreground, Rs::delivery_failed},
      {Tg::pixel, Rs::effect_unconfirmed},
      {Tg::page, Rs::effect_unconfirmed},
      {Tg::page, Rs::route_unavailable},
      {Tg::session, Rs::permission_required},
      {Tg::session, Rs::permission_required},
      {Tg::session, Rs::route_unavailable},
      {Tg::session, Rs::route_unavailable},
      {Tg::foreground, Rs::delivery_failed},
  }};
  auto [target, reason] = table[static_cast<std::size_t>(step)];
  bool permission = step == EscalationStep::request_permission || step == EscalationStep::elevate_access;
  if (effect == ActionEffect::suspected_noop && !permission) reason = Rs::suspected_noop;
  return {target, reason};
}

constexpr std::string_view kCheckMark = "\xE2\x9C\x85";  // U+2705

}  // namespace

std::string_view transport_name(ActionTransport t) { return kTransportNames[static_cast<std::size_t>(t)]; }

std::optional<ActionTransport> transport_named(std::string_view name) {
  for (std::size_t i = 0; i < kTransportNames.size(); ++i) {
    if (kTransportNames[i] == name) return static_cast<ActionTransport>(i);
  }
  return std::nullopt;
}

void take_delivery_trace(ExecutionRecord& record, const DeliveryTrace& trace) {
  if (auto delivered = transport_named(trace.actuator)) record.transport = *delivered;
  const ActionDeliveryMode delivery = record.actual_delivery.value_or(ActionDeliveryMode::unknown);
  for (const auto& attempt : trace.attempts) {
    if (auto tried = transport_named(attempt.actuator)) record.attempts.push_back({*tried, delivery, attempt.message});
  }
  for (const auto& fallback : trace.fallbacks) {
    auto from = transport_named(fallback.from);
    auto to = transport_named(fallback.to);
    if (from && to) record.fallbacks.push_back({*from, *to, fallback.message});
  }
}

ActionRoute route_of(ActionTransport t) {
  switch (t) {
    case T::windows_uia_invoke:
    case T::windows_uia_toggle:
    case T::windows_uia_selection:
    case T::windows_uia_expand_collapse:
    case T::windows_uia_value:
    case T::windows_uia_range_value:
    case T::windows_uia_scroll:
    case T::windows_msaa_action:
    case T::macos_ax_action:
    case T::macos_ax_value:
    case T::macos_ax_window_frame:
    case T::linux_at_spi_action:
    case T::linux_at_spi_value: return ActionRoute::accessibility;
    case T::agent_cursor_overlay:
    case T::windows_post_message:
    case T::macos_cg_event_pid:
    case T::linux_pty:
    case T::linux_x_send_event:
    case T::linux_hyprland_isolated_input: return ActionRoute::synthetic_events;
    case T::windows_set_window_pos:
    case T::macos_apple_event:
    case T::linux_x11_configure_window: return ActionRoute::system_api;
    case T::browser_cdp_runtime_function: return ActionRoute::dom;
    case T::browser_cdp_input_mouse:
    case T::browser_cdp_input_key: return ActionRoute::trusted_input;
    default: return ActionRoute::global_input;
  }
}

std::string_view violation_name(contract::ActionRecordRule rule) {
  switch (rule) {
    case contract::ActionRecordRule::confirmed_without_strong_evidence: return "ConfirmedRequiresEvidence";
    case contract::ActionRecordRule::partial_without_delivery: return "PartialRequiresDeliveredCount";
    case contract::ActionRecordRule::refused_with_delivery: return "RefusedCannotHaveDelivery";
    case contract::ActionRecordRule::refused_with_evidence: return "RefusedCannotHaveEvidence";
  }
  return {};
}

std::optional<ExecutionRecord> derive_action_record(std::string_view tool, const value& args, const value& out,
                                                    contract::DesktopPlatform platform) {
  if (!contract::is_action_tool(tool)) return std::nullopt;
  ExecutionRecord r;
  if (string_at(out, "status") == "refused") {
    r.effect = ActionEffect::refused;
    if (string_pointer(out, "/refusal/code") == "browser_input_incomplete") {
      if (auto n = unsigned_of(pointer(out, "/refusal/detail/delivered_chars"))) {
        if (*n != 0) r.effect = ActionEffect::partial;
      }
    }
  } else if (auto e = string_at(out, "effect")) {
    if (*e == "confirmed") r.effect = ActionEffect::confirmed;
    if (*e == "partial") r.effect = ActionEffect::partial;
    if (*e == "suspected_noop") r.effect = ActionEffect::suspected_noop;
    if (*e == "refused") r.effect = ActionEffect::refused;
  }
  if (tool == "move_cursor" && r.effect != ActionEffect::refused) return std::nullopt;
  r.requested_delivery = contract::parse_delivery_mode_scope(tool, args);

  bool fg = string_at(args, "delivery_mode") == "foreground";
  const value* reported = member(out, "path");
  if (!reported) reported = member(out, "route");
  std::optional<std::string_view> route;
  if (reported && reported->is_string()) route = std::string_view(reported->get_string());
  bool from_route = route.has_value();  // an empty route still counts as reported for delivery
  std::optional<ActionTransport> transport;
  if (route && !route->empty()) {
    if (route->size() > 22) return std::nullopt;
    transport = reported_transport(*route, tool, fg);
    if (!transport) return std::nullopt;
  } else {
    transport = default_transport(tool, args, fg);
    if (!transport) return std::nullopt;
    from_route = route.has_value();
  }
  r.transport = platform == contract::DesktopPlatform::linux_ ? linux_transport(*transport, tool) : *transport;

  if (r.effect != ActionEffect::refused) {
    bool browser = is_one_of(tool, {"browser_type", "browser_click", "browser_pointer"});
    auto out_mode = string_at(out, "delivery_mode");
    if (browser) {
      r.actual_delivery = out_mode == "foreground" ? ActionDeliveryMode::foreground
                                                   : ActionDeliveryMode::background;
    } else if (string_at(args, "scope") == "desktop") {
      r.actual_delivery = ActionDeliveryMode::not_applicable;
    } else {
      auto mode = out_mode ? out_mode : string_at(args, "delivery_mode");
      if (mode == "foreground") {
        r.actual_delivery = ActionDeliveryMode::foreground;
      } else if (out_mode == "background") {
        r.actual_delivery = ActionDeliveryMode::background;
      } else if (!from_route) {
        r.actual_delivery = ActionDeliveryMode::unknown;
      } else {
        bool foreground = route->ends_with("_fg") ||
                          is_one_of(*route, {"hid", "SendInput", "cgevent_hid", "wayland_focused",
                                             "wayland_activate"});
        r.actual_delivery = foreground ? ActionDeliveryMode::foreground : ActionDeliveryMode::background;
      }
    }
  }

  auto count = unsigned_of(member(out, "delivered_chars"));
  if (!count) count = unsigned_of(pointer(out, "/refusal/detail/delivered_chars"));
  if (count && *count < (std::uint64_t{1} << 32)) r.delivered_count = static_cast<std::uint32_t>(*count);

  const auto* evidence = member(out, "evidence");
  const auto* list = evidence ? evidence->if_array() : nullptr;
  bool readback_tool = is_one_of(tool, {"type_text", "set_value", "type_text_chars"});
  if (tool == "click" && list) {
    for (const auto& item : *list) {
      if (string_at(item, "kind") == "accessibility_readback") readback_tool = true;
    }
  }
  const auto* verified = member(out, "verified");
  if (readback_tool && verified && verified->is_bool() && verified->get_bool() &&
      string_at(out, "effect") == "confirmed") {
    bool browser_transport = r.transport == T::browser_cdp_input_mouse ||
                             r.transport == T::browser_cdp_input_key ||
                             r.transport == T::browser_cdp_runtime_function;
    add_evidence(r,
                 browser_transport ? EvidenceKind::browser_readback : EvidenceKind::accessibility_readback,
                 std::string(string_at(out, "verify").value_or("")));
  }

  bool decided = false;
  if (auto step = escalation_of(out, decided)) {
    std::optional<std::string> detail;
    if (auto reason = string_pointer(out, "/escalation/reason")) detail = std::string(*reason);
    r.escalation = RecordEscalation{*step, std::move(detail)};
  }

  if (list) {
    for (const auto& item : *list) {
      auto kind = string_at(item, "kind");
      if (!kind) continue;
      for (std::size_t k = 0; k < kEvidenceNames.size(); ++k) {
        if (*kind == kEvidenceNames[k]) {
          add_evidence(r, static_cast<EvidenceKind>(k), std::string(string_at(item, "detail").value_or("")));
        }
      }
    }
  }

  if (r.effect == ActionEffect::confirmed) {
    if (!contract::strong_evidence(r.evidence)) r.effect = ActionEffect::unverifiable;
  }
  if (r.effect == ActionEffect::partial && !r.delivered_count) return std::nullopt;
  if (r.effect == ActionEffect::refused) {
    std::optional<std::string_view> code;
    if (pointer(out, "/refusal/code")) {
      code = string_pointer(out, "/refusal/code");
    } else {
      code = string_at(out, "code");
    }
    if (code) {
      RecordRefusal refusal{std::string(*code), std::nullopt};
      for (auto [ptr, top] : {std::pair{"/refusal/hint", false}, {"/refusal/message", false},
                              {"hint", true}, {"message", true}}) {
        auto hint = top ? string_at(out, ptr) : string_pointer(out, ptr);
        if (hint) {
          refusal.hint = std::string(*hint);
          break;
        }
      }
      r.refusal = std::move(refusal);
    }
  }
  if (contract::check_action_record(r)) return std::nullopt;
  return r;
}

std::optional<std::string> project_execution_record(ToolResult& result) {
  if (!result.execution) return "successful action omitted its internal execution record";
  const ExecutionRecord& r = *result.execution;
  if (auto broken = contract::check_action_record(r)) {
    return "invalid internal execution record: " + std::string(violation_name(*broken));
  }
  contract::ActionResult pub;
  pub.effect = r.effect;
  pub.route = route_of(r.transport);
  if (r.actual_delivery) pub.delivery = contract::ActionDelivery{*r.actual_delivery, r.delivered_count};
  std::vector<contract::ActionEvidence> evidence;
  for (const auto& e : r.evidence) {
    // Read-backs of the accessibility tree or the page are value read-backs
    // to the caller; the other internal kinds are not shown.
    std::optional<contract::ActionEvidenceKind> kind;
    if (e.kind == EvidenceKind::window_change) {
      kind = contract::ActionEvidenceKind::window_change;
    } else if (e.kind == EvidenceKind::value_readback || e.kind == EvidenceKind::accessibility_readback ||
               e.kind == EvidenceKind::browser_readback) {
      kind = contract::ActionEvidenceKind::value_readback;
    }
    if (!kind) continue;
    contract::ActionEvidence item{*kind, std::nullopt};
    if (!e.detail.empty()) item.detail = e.detail;
    evidence.push_back(std::move(item));
  }
  if (!evidence.empty()) pub.evidence = std::move(evidence);
  if (r.escalation) pub.escalation = escalation_for(r.escalation->kind, r.effect);
  if (r.effect == ActionEffect::refused && r.refusal) {
    pub.error = contract::ActionError{r.refusal->code, r.refusal->hint};
  }

  auto prefix = effect_prefix(r.effect);
  if (!prefix.empty()) {
    for (auto& item : result.content) {
      if (!item.text || item.text->size() < 3 || !item.text->starts_with(kCheckMark)) continue;
      std::string_view rest = std::string_view(*item.text).substr(kCheckMark.size());
      while (std::size_t n = velmoran::text::leading_white_space(rest)) rest.remove_prefix(n);
      item.text = std::string(prefix) + " " + std::string(rest);
    }
  }
  for (const auto& item : result.content) {
    if (item.text && !velmoran::text::is_blank(*item.text)) {
      pub.summary = *item.text;
      break;
    }
  }
  // A dialog the input opened blocks the page: its id goes on to browser_dialog.
  if (const value* opened = result.structured ? member(*result.structured, "dialog") : nullptr) {
    if (auto dialog = contract::read_tree<contract::ActionDialog>(*opened)) pub.dialog = std::move(*dialog);
  }
  if (auto broken = contract::validate_action_result(pub)) {
    return "invalid public projection: " + std::string(contract::message(*broken));
  }
  auto written = contract::write_action_result(pub);
  if (!written) return "projection failed: " + written.error().message;
  result.structured = std::move(*written);
  return std::nullopt;
}

}  // namespace quv::engine
