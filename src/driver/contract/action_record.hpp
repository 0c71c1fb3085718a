#pragma once

// The engine's record of one action's outcome: what it did, how the input
// travelled, what proves it and what would get further; and the rules every
// writer of a record checks it against before passing it on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/contract/action_result.hpp"

namespace quv::contract {

// The mechanism that carried the input.
enum class ActionTransport : std::uint8_t {
  agent_cursor_overlay,
  macos_ax_action,
  macos_ax_value,
  macos_ax_window_frame,
  macos_cg_event_pid,
  macos_cg_event_hid,
  macos_apple_event,
  windows_uia_invoke,
  windows_uia_toggle,
  windows_uia_selection,
  windows_uia_expand_collapse,
  windows_uia_value,
  windows_uia_range_value,
  windows_uia_scroll,
  windows_msaa_action,
  windows_post_message,
  windows_targeted_injection,
  windows_send_input,
  windows_set_cursor_pos,
  windows_shell_execute,
  windows_set_window_pos,
  linux_at_spi_action,
  linux_at_spi_value,
  linux_pty,
  linux_x_send_event,
  linux_x_test,
  linux_x11_mpx_uinput,
  linux_libei,
  linux_wayland_virtual_pointer,
  linux_quv_compositor_inject,
  linux_hyprland_isolated_input,
  linux_hyprland_foreground_input,
  linux_x11_configure_window,
  browser_cdp_input_mouse,
  browser_cdp_input_key,
  browser_cdp_runtime_function,
};

// The first four are the strong kinds: they alone confirm an effect.
enum class EvidenceKind : std::uint8_t {
  accessibility_readback,
  browser_readback,
  value_readback,
  window_change,
  native_api_result,
  screenshot_comparison,
  event_receipt,
  operator_observation,
};

// What would get further, numbered 0 to 8 in this order.
enum class EscalationStep : std::uint8_t {
  activate_target,
  retry_with_pixel_target,
  retry_with_page_action,
  refresh_page_state,
  request_permission,
  elevate_access,
  expand_capture_scope,
  prepare_session,
  retry_with_foreground_delivery,
};

struct Evidence {
  EvidenceKind kind = EvidenceKind::event_receipt;
  std::string detail;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct RecordEscalation {
  EscalationStep kind = EscalationStep::activate_target;
  std::optional<std::string> detail;
  friend bool operator==(const RecordEscalation&, const RecordEscalation&) = default;
};

struct RecordRefusal {
  std::string code;
  std::optional<std::string> hint;
  friend bool operator==(const RecordRefusal&, const RecordRefusal&) = default;
};

// One try at delivering the input on the way to the channel that carried
// it: which channel, in which delivery, and what came of it.
struct AttemptRecord {
  ActionTransport transport = ActionTransport::windows_send_input;
  ActionDeliveryMode delivery = ActionDeliveryMode::unknown;
  std::optional<std::string> detail;
  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

// A hand-over from one channel to the next, and why.
struct FallbackRecord {
  ActionTransport from = ActionTransport::windows_send_input;
  ActionTransport to = ActionTransport::windows_send_input;
  std::string reason;
  friend bool operator==(const FallbackRecord&, const FallbackRecord&) = default;
};

struct ActionRecord {
  ActionEffect effect = ActionEffect::unverifiable;
  ActionTransport transport = ActionTransport::windows_send_input;
  ActionDeliveryMode requested_delivery = ActionDeliveryMode::background;
  std::optional<ActionDeliveryMode> actual_delivery;  // none: no delivery
  std::optional<std::uint32_t> delivered_count;
  std::vector<Evidence> evidence;
  std::optional<RecordEscalation> escalation;
  std::optional<RecordRefusal> refusal;
  // The tries that failed before `transport` carried the input, in order,
  // and each hand-over between them; kept for recordings, never projected.
  std::vector<AttemptRecord> attempts;
  std::vector<FallbackRecord> fallbacks;
  // What the tool observed, for logs and diagnostics; never projected.
  std::optional<std::string> detail;
  friend bool operator==(const ActionRecord&, const ActionRecord&) = default;
};

// The rule a record breaks; the codes are the declared values.
enum class ActionRecordRule : std::uint8_t {
  confirmed_without_strong_evidence = 0,
  partial_without_delivery = 1,
  refused_with_delivery = 2,
  refused_with_evidence = 3,
};

// Nothing when the record keeps the rules: refused has no delivery and no
// evidence, partial a delivery with a count, confirmed a strong evidence.
std::optional<ActionRecordRule> check_action_record(const ActionRecord& record);

// The first four kinds: they alone confirm an effect.
constexpr bool is_strong_evidence(EvidenceKind kind) { return static_cast<int>(kind) < 4; }
// The items of a strong kind, copied; none when there is no such item.
std::optional<std::vector<Evidence>> strong_evidence(const std::vector<Evidence>& evidence);

}  // namespace quv::contract
