#include "driver/contract/capture_scope_gate.hpp"

#include <algorithm>
#include <array>

namespace quv::contract {

namespace {

enum class ToolClass : std::uint8_t { desktop, window, pointer_or_keyboard, exempt, unclassified };

struct ClassRow {
  std::string_view tool;
  ToolClass cls;
};

constexpr auto kClasses = [] {
  using C = ToolClass;
  auto rows = std::to_array<ClassRow>({
      {"start_session", C::exempt}, {"end_session", C::exempt}, {"get_session", C::exempt},
      {"list_sessions", C::exempt}, {"get_screen_size", C::desktop}, {"get_desktop_state", C::desktop},
      {"get_cursor_position", C::desktop}, {"zoom", C::window}, {"page", C::window}, {"verify_state", C::window},
      {"get_app_state", C::window}, {"get_window_state", C::window}, {"get_browser_state", C::window},
      {"get_accessibility_tree", C::window}, {"mouse_button_down", C::window}, {"mouse_button_up", C::window},
      {"browser_download", C::unclassified}, {"browser_prepare", C::unclassified},
      {"click", C::pointer_or_keyboard}, {"double_click", C::pointer_or_keyboard},
      {"right_click", C::pointer_or_keyboard}, {"drag", C::pointer_or_keyboard},
      {"mouse_drag", C::pointer_or_keyboard}, {"parallel_mouse_drag", C::pointer_or_keyboard},
      {"scroll", C::pointer_or_keyboard}, {"move_cursor", C::pointer_or_keyboard},
      {"type_text", C::pointer_or_keyboard}, {"type_text_chars", C::pointer_or_keyboard},
      {"press_key", C::pointer_or_keyboard}, {"hotkey", C::pointer_or_keyboard}, {"set_value", C::pointer_or_keyboard},
  });
  std::sort(rows.begin(), rows.end(), [](const ClassRow& a, const ClassRow& b) { return a.tool < b.tool; });
  return rows;
}();

ToolClass class_of(std::string_view tool) {
  auto at = std::lower_bound(kClasses.begin(), kClasses.end(), tool,
                             [](const ClassRow& r, std::string_view t) { return r.tool < t; });
  if (at != kClasses.end() && at->tool == tool) return at->cls;
  // Every other browser tool works on its page's window.
  return tool.starts_with("browser_") ? ToolClass::window : ToolClass::unclassified;
}

// A pointer or keyboard action works on the desktop only when it says so in
// the legacy members and names no window or element; presence decides.
bool addresses_desktop(const boost::json::object& arguments) {
  const auto* scope = arguments.if_contains("scope");
  return scope && scope->is_string() && scope->get_string() == "desktop" && !arguments.contains("pid") &&
         !arguments.contains("window_id") && !arguments.contains("element_token");
}

}  // namespace

bool capture_scope_gated(std::string_view tool) {
  const ToolClass cls = class_of(tool);
  return cls != ToolClass::exempt && cls != ToolClass::unclassified;
}

std::optional<CaptureScopeRefusal> capture_scope_gate(std::string_view tool, const boost::json::value& arguments,
                                                      const CaptureScopeLookup& lookup) {
  const ToolClass cls = class_of(tool);
  if (cls == ToolClass::exempt || cls == ToolClass::unclassified) return std::nullopt;
  const auto* o = arguments.if_object();
  if (!o || o->empty()) return std::nullopt;
  const auto* session = o->if_contains("session");
  if (!session || !session->is_string()) return std::nullopt;
  const std::string_view label = session->get_string();
  if (label.empty() || label == "default") return std::nullopt;
  const auto recorded = lookup(label);
  if (!recorded) return std::nullopt;
  const bool desktop_tool =
      cls == ToolClass::desktop || (cls == ToolClass::pointer_or_keyboard && addresses_desktop(*o));
  if (recorded->scope == CaptureScope::desktop && !desktop_tool) {
    return CaptureScopeRefusal{"window-scope tool '" + std::string(tool) + "' is disabled while session '" +
                                   std::string(label) + "' is in desktop scope",
                               "window_scope_disabled", recorded->desktop_capture_authorized, CaptureScope::desktop};
  }
  if (recorded->scope != CaptureScope::desktop && desktop_tool) {
    return CaptureScopeRefusal{"desktop-scope tool '" + std::string(tool) + "' is disabled for window-scoped session '" +
                                   std::string(label) +
                                   "'; pass an explicit per-call target, or start a session with capture_scope=desktop",
                               "desktop_scope_disabled", recorded->desktop_capture_authorized, recorded->scope};
  }
  return std::nullopt;
}

}  // namespace quv::contract
