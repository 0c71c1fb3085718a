#pragma once

// Where an action's input goes and how it is delivered, in the one
// vocabulary every action input and the engine share: the per-call
// `target`, the legacy flat `scope`, the `delivery_mode`, and a session's
// deprecated `capture_scope`; with the two readers the engine applies to a
// call's arguments: the delivery an outcome reports and whether the call
// takes the desktop-wide input lease.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "driver/contract/action_result.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::contract {

// ---- the per-call target ----

// Admission refuses a pid or window id of 0 and members beside the
// variant's; the reader takes any u32 and u64 and skips other members.
struct WindowTarget {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  static constexpr std::string_view json_tag = "window";
  static constexpr std::string_view json_name = "variant ActionTarget::Window";
  static constexpr auto json_rules = kVariantRules;
  static constexpr auto json_fields = std::tuple{required("pid", &WindowTarget::pid),
                                                 required("window_id", &WindowTarget::window_id)};
  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};

// Admission takes only "primary"; the reader takes any text.
struct DesktopTarget {
  std::string display_id;
  static constexpr std::string_view json_tag = "desktop";
  static constexpr std::string_view json_name = "variant ActionTarget::Desktop";
  static constexpr auto json_rules = kVariantRules;
  static constexpr auto json_fields =
      std::tuple{required("display_id", &DesktopTarget::display_id)};
  friend bool operator==(const DesktopTarget&, const DesktopTarget&) = default;
};

// One exact window of one process, or the primary desktop.
struct ActionTarget : std::variant<WindowTarget, DesktopTarget> {
  using variant::variant;
  static constexpr std::string_view json_name = "ActionTarget";
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
  static constexpr auto json_rules = kRecordRules;
};

// The published `target`: one flat object that names every member of both
// kinds and requires only `kind`, with its own description; the per-kind
// rules are admission's.
boost::json::object action_target_schema();

// The legacy flat desktop target. The engine's rewrite of a window target
// also writes "window", which the published schema does not offer.
enum class DesktopScope : std::uint8_t { desktop };
constexpr auto json_enum(DesktopScope) { return action_enum<DesktopScope, 1>({"desktop"}); }

// {"const":"desktop"}, published as {"type":"string","enum":["desktop"]}.
boost::json::object desktop_scope_schema();

// ---- delivery ----

// Background input never takes the user's keyboard or pointer; foreground
// is the explicit escalation. Absent means background.
enum class InputDeliveryMode : std::uint8_t { background, foreground };
constexpr auto json_enum(InputDeliveryMode) {
  return contract_enum<InputDeliveryMode, 2>({"background", "foreground"});
}

boost::json::object input_delivery_mode_schema();

// The delivery an action's outcome reports: foreground or background as the
// call's `delivery_mode` says, else not applicable for a desktop-scope call
// and the three browser pointer and typing tools, else background.
ActionDeliveryMode parse_delivery_mode_scope(std::string_view tool,
                                             const boost::json::value& arguments);

// Whether the call runs under the desktop-wide input lease, one call at a
// time. Only native action tools and `bring_to_front` qualify; of those,
// only a background call on an exact window (positive integer `pid` and
// `window_id`) whose tool says its lease does not matter runs beside others.
bool needs_desktop_input_lease(std::string_view tool, const boost::json::value& arguments,
                               bool lease_relevant);

// ---- the deprecated session capture scope ----

enum class CaptureScope : std::uint8_t { auto_, window, desktop };
constexpr auto json_enum(CaptureScope) {
  return contract_enum<CaptureScope, 3>({"auto", "window", "desktop"});
}

boost::json::object capture_scope_schema();

}  // namespace quv::contract
