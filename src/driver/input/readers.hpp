#pragma once

// The small readers every action tool pulls its fields out of the arguments
// with, each with one fixed rule for an absent, null or ill-typed field so
// that every tool words the same fault the same way; the fields the tools'
// input tables share; and the strict reading of a desktop click.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/inputs.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/results.hpp"

namespace quv::input {

using boost::json::value;
using engine::ToolResult;

// A string, also an empty one; nothing for anything else.
std::optional<std::string> string_arg(const value& arguments, std::string_view key);
// A string, also an empty one, else the error "Missing required string
// field: <key>".
std::expected<std::string, ToolResult> get_string_arg(const value& arguments, std::string_view key);
// A string as it is, else the default.
std::string string_arg_or(const value& arguments, std::string_view key, std::string_view fallback);
// Any number, integers converted.
std::optional<double> number_arg(const value& arguments, std::string_view key);
// A non-negative integer; negative integers and fractions read as absent.
std::optional<std::uint64_t> unsigned_arg(const value& arguments, std::string_view key);
std::uint64_t unsigned_arg_or(const value& arguments, std::string_view key, std::uint64_t fallback);
// JSON true or false; anything else is false.
bool flag_arg(const value& arguments, std::string_view key);
// The string members of a list, in order; nothing else counts.
std::vector<std::string> string_list_arg(const value& arguments, std::string_view key);

// An integer `pid` of the signed 64-bit range, or the missing-field error.
std::expected<std::int64_t, ToolResult> integer_arg(const value& arguments);
// A `pid` from 0 to 2^32-1: the missing-field error for anything but a
// non-negative integer, the out-of-range error from 2^32 on.
std::expected<std::uint32_t, ToolResult> pid_arg(const value& arguments);

enum class DeliveryChoice : std::uint8_t { unspecified, background, foreground };
// "background" or "foreground" in any ASCII case; anything else unspecified.
DeliveryChoice delivery_mode_arg(const value& arguments);

// A success summary: one text item, no error flag.
ToolResult text_result(std::string text);

// The desktop-coordinate form of click, read strictly from the seven
// members it keeps.
struct LegacyClickInput {
  double x = 0;
  double y = 0;
  std::optional<contract::ActionTarget> target;
  std::optional<contract::DesktopScope> scope;
  std::optional<std::string> session;
  std::optional<contract::MouseButton> button;
  std::optional<std::uint32_t> count;

  static constexpr std::string_view json_name = "LegacyClickInput";
  static constexpr auto json_rules = contract::kRecordRules;
  using S = LegacyClickInput;
  static constexpr auto json_fields = std::tuple{
      contract::required("x", &S::x), contract::required("y", &S::y), contract::optional("target", &S::target),
      contract::optional("scope", &S::scope), contract::optional("session", &S::session),
      contract::optional("button", &S::button), contract::optional("count", &S::count)};
};
// The record, or "click: invalid arguments: <reason>" with
// {"code":"invalid_arguments","tool":"click","detail"}.
std::expected<LegacyClickInput, ToolResult> parse_legacy_click(const value& arguments);
// A target object or array; null gives none; the error is the reader's text.
velmoran::Result<std::optional<contract::ActionTarget>> parse_action_target_value(const value& v);

// The published typed input of a tool of this library; a missing entry is a
// fault of the program.
const contract::PublishedContractEntry& typed_input_entry(std::string_view tool);

// ---- the fields the action tools' input tables share ----

// The frame of an action's coordinates.
enum class CoordinateScope : std::uint8_t { window, desktop };
constexpr auto json_enum(CoordinateScope) {
  return contract::contract_enum<CoordinateScope, 2>({"window", "desktop"});
}

inline constexpr std::string_view kDeliveryModeText =
    "Input delivery mode. 'background' (default) never swaps foreground: it routes through UIA Invoke / "
    "PostMessage and the window is never raised. For targets whose input stack silently drops posted events "
    "(Chromium/Electron content, GTK buttons, VCL/LibreOffice accelerators) the tool returns a structured "
    "background_unavailable error rather than fronting. 'foreground' is the explicit escalation: a brief "
    "SetForegroundWindow swap + SendInput, restoring the prior foreground afterward. IMPORTANT: 'background' is not "
    "a hint to weigh \u2014 it is the mandatory first attempt. Do NOT pass 'foreground' preemptively because a "
    "target 'looks like' GTK/Chromium/Electron; the DRIVER decides when background is impossible and tells you so "
    "via a background_unavailable error (or a verified no-op). Only THEN re-issue the same action with "
    "'foreground'. The lists above are the driver's detectors, not a checklist for you to front on a guess \u2014 "
    "fronting up-front needlessly steals the user's focus and is a bug, not a shortcut. Matches the macOS "
    "delivery_mode surface.";

template <class R>
constexpr auto session_field(std::optional<std::string> R::*m) {
  return contract::optional("session", m).with_schema(&engine::session_property_schema);
}
template <class R>
constexpr auto element_token_field(std::optional<std::string> R::*m) {
  return contract::optional("element_token", m)
      .with_schema(&contract::element_token_schema)
      .describe("Element handle `<snapshot_id>:<row>` from get_window_state: row `[11]` of snapshot s0000002a is "
                "\"s0000002a:11\".");
}
template <class R>
constexpr auto modifier_field(std::optional<std::vector<std::string>> R::*m) {
  return contract::optional("modifier", m)
      .describe("Modifier keys held during the action: cmd, shift, option/alt, ctrl.");
}
template <class R>
constexpr auto button_field(std::optional<contract::MouseButton> R::*m) {
  return contract::optional("button", m).describe("Mouse button. Default \"left\".");
}
template <class R>
constexpr auto delivery_mode_field(std::optional<contract::InputDeliveryMode> R::*m) {
  return contract::optional("delivery_mode", m).describe(kDeliveryModeText);
}

}  // namespace quv::input
