#include "driver/contract/capture_scope_gate.hpp"

#include <algorithm>

namespace quv::contract {

namespace {

enum class ToolClass : std::uint8_t { desktop, window, pointer_or_keyboard, exempt, unclassified };

bool is_one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

ToolClass class_of(std::string_view tool) {
  if (is_one_of(tool, {"start_session", "end_session", "get_session", "list_sessions"})) return ToolClass::exempt;
  if (is_one_of(tool, {"get_screen_size", "get_desktop_state", "get_cursor_position"})) return ToolClass::desktop;
  if (is_one_of(tool, {"zoom", "page", "verify_state", "get_app_state", "get_window_state", "get_browser_state",
                       "get_accessibility_tree", "mouse_button_down", "mouse_button_up"})) {
    return ToolClass::window;
  }
  if (tool.starts_with("browser_") && tool != "browser_download" && tool != "browser_prepare") {
    return ToolClass::window;
  }
  if (is_one_of(tool, {"click", "double_click", "right_click", "drag", "mouse_drag", "parallel_mouse_drag", "scroll",
                       "move_cursor", "type_text", "type_text_chars", "press_key", "hotkey", "set_value"})) {
    return ToolClass::pointer_or_keyboard;
  }
  return ToolClass::unclassified;
}

// A pointer or keyboard action works on the desktop only when it says so in
// the legacy members and names no window or element; presence decides.
bool addresses_desktop(const boost::json::object& arguments) {
  const auto* scope = arguments.if_contains("scope");
  return scope && scope->is_string() && scope->get_string() == "desktop" && !arguments.contains("pid") &&
         !arguments.contains("window_id") && !arguments.contains("element_token");
}

}  // namespace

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
