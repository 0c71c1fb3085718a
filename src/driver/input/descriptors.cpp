#include <boost/json/object.hpp>

#include "driver/input/readers.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

object typed(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

constexpr contract::ToolAnnotations kClickAnnotations{false, true, false, true};

constexpr std::string_view kClickDescription =
    "Left-click against a target pid.\n\n"
    "**Prefer `element_token` over pixel coordinates**: a token keeps working on windows that are in the "
    "background, minimised, hidden or off the desktop, it is a stable handle that survives layout changes, and the "
    "cached element's role and label say what you are clicking. Use `x, y` only for canvas, video, WebGL or "
    "custom-drawn surfaces that have no element in the accessibility tree.\n\n"
    "Two addressing modes:\n"
    "- `element_token` (from the last `get_window_state` snapshot of that window): performs the UIA Invoke pattern on "
    "the cached element via PostMessage. No cursor move, no focus steal. Call `get_window_state(pid, window_id)` in "
    "this turn first; the token goes stale once the next snapshot of the same window replaces it.\n"
    "- `x`, `y` in window-local screenshot pixels (top-left origin of the PNG `get_window_state` returned): with "
    "delivery_mode \"background\" (the default) the driver first hit-tests the accessibility tree at the resolved "
    "screen position and, when the deepest invokable element under the point exposes `InvokePattern`, invokes it "
    "through the accessibility channel: the same background-safe path as the element mode, no foreground swap, no "
    "visible flash. Pixel clicks on UWP, WinUI 3 and Windows 11 packaged apps work this way, so keep background "
    "delivery even on XAML hosts whose input dispatcher drops raw posted messages.\n\n"
    "The PostMessage (WM_LBUTTONDOWN/UP) fallback runs only when that hit-test misses (canvas, video, WebGL or "
    "custom-drawn surfaces with no accessibility peer). Where posted messages are known to be dropped too, background "
    "delivery returns a structured `background_unavailable` error, and only then switch to delivery_mode "
    "\"foreground\". Always try the default background click first; never pass foreground up front because a target "
    "looks like GTK or Chromium: the driver decides when background is impossible, and a guessed foreground click "
    "steals the user's focus for nothing.\n\n"
    "`count: 2` posts two down/up pairs for a double-click. Pixel clicks need a visible on-screen window to anchor "
    "the coordinate conversion and otherwise fail with an error of the form \"pid X has no on-screen window\".\n\n"
    "Exactly one of `element_token` or (`x` AND `y`) must be provided. `pid` is required for window scope and "
    "omitted for desktop scope. After a `zoom` call, pass `from_zoom=true` to translate zoom-image coordinates back "
    "to full-window space.\n\n"
    "Windows-only conveniences: `button` (\"left\", \"right\" or \"middle\") switches the mouse button (the macOS "
    "implementation offers right-click as the separate `right_click` tool); `action: \"expand\"` on an "
    "`element_token` opens the element through UIA ExpandCollapsePattern (the dropdown half of an MSAA split button), "
    "and any other action uses the default invoke. `debug_image_out` is not supported yet.";

constexpr std::string_view kRightClickDescription =
    "Right-click against a target pid. Two addressing modes:\n\n"
    "- `element_token` (from the last `get_window_state` snapshot of that window): the right button is posted "
    "(WM_RBUTTONDOWN/UP via PostMessage) at the element's cached on-screen center. (Windows has no accessibility "
    "show-menu action wired up yet, so element targets use the same pixel recipe, with the same visible behaviour.)\n"
    "- `x`, `y` in window-local screenshot pixels, top-left origin of the PNG returned by `get_window_state`: the "
    "messages go to the deepest child window at that point.\n\n"
    "Exactly one of `element_token` or (`x` AND `y`) must be provided. `pid` is required with `x`, `y`; an "
    "`element_token` carries its own pid.\n\n"
    "`modifier` holds keys during delivery_mode:\"foreground\" via SendInput. Background right-clicks with "
    "modifiers return background_unavailable because PostMessage cannot carry live modifier-key state.";

constexpr std::string_view kDoubleClickDescription =
    "Double-click against a target pid. Two addressing modes:\n\n"
    "- `element_token` (from the last `get_window_state` snapshot of that window): synthesizes a stamped pixel "
    "double-click at the element's cached on-screen center via PostMessage. (Windows has no analogue of the macOS "
    "AXOpen action; the macOS implementation tries that action first and falls back to the same pixel recipe for "
    "elements that do not offer it, so the visible behaviour is the same.)\n"
    "- `x`, `y` in window-local screenshot pixels, top-left origin of the PNG returned by `get_window_state`: posts "
    "two WM_LBUTTONDOWN/UP pairs in quick succession to the deepest child window at that point.\n\n"
    "Exactly one of `element_token` or (`x` AND `y`) must be provided. `pid` is required with `x`, `y`; an "
    "`element_token` carries its own pid.\n\n"
    "The macOS-only `modifier` field is accepted for parity and does nothing on Windows: posted messages do not "
    "carry modifier-key state.";

// The nine properties right_click and double_click share.
object gesture_properties() {
  return {
      {"session", session_property_schema()},
      {"pid", typed("integer", "Target process ID. Optional with element_token (the token carries the pid).")},
      {"window_id",
       typed("integer", "HWND for the target window. Omit when element_token is supplied (the token carries it).")},
      {"element_token", element_token_property_schema()},
      {"x", typed("number", "X in window-local screenshot pixels. Must be provided together with y.")},
      {"y", typed("number", "Y in window-local screenshot pixels. Must be provided together with x.")},
      {"modifier", modifier_property_schema()},
      {"from_zoom",
       typed("boolean", "After a zoom call, pass true to translate zoom-image coords back to window space.")},
      {"delivery_mode", delivery_mode_property_schema()}};
}

engine::ToolDescriptor gesture_descriptor(std::string_view name, std::string_view description) {
  return {std::string(name), std::string(description),
          object{{"type", "object"}, {"required", array{}}, {"properties", gesture_properties()},
                 {"additionalProperties", false}},
          kClickAnnotations};
}

}  // namespace

const engine::ToolDescriptor& click_descriptor() {
  static const engine::ToolDescriptor d = [] {
    object count = typed("integer", "Click count \u2014 1 (single), 2 (double), 3 (triple). Default 1.");
    count["minimum"] = 1;
    count["maximum"] = 3;
    object capture = typed("string",
                           "Optional ID from get_window_state or get_desktop_state. When present, x and y are admitted "
                           "against that exact capture and the ID is consumed before native dispatch.");
    capture["minLength"] = 1;
    object scope = typed("string",
                         "Coordinate frame (default \"window\"). Pass \"desktop\" with x,y and no pid/window_id for a "
                         "screen-absolute click in get_desktop_state coordinates.");
    scope["enum"] = array{"window", "desktop"};
    scope["default"] = "window";
    object properties{
        {"session", session_property_schema()},
        {"pid", typed("integer",
                      "Target process ID for window scope. Optional with element_token (the token carries the pid). "
                      "Omit with scope=desktop for screen-absolute coordinates from get_desktop_state.")},
        {"window_id",
         typed("integer", "HWND of the target window. Omit when element_token is supplied (the token carries it).")},
        {"element_token", element_token_property_schema()},
        {"action", typed("string",
                         "Accessibility action for an element_token target. \"expand\" opens the element through UIA "
                         "ExpandCollapsePattern, or clicks the dropdown half of an MSAA split button. Omit for the "
                         "default invoke.")},
        {"capture_id", std::move(capture)},
        {"x", typed("number",
                    "X in window-local screenshot pixels \u2014 same space as the PNG get_window_state returns. Must "
                    "be provided together with y.")},
        {"y", typed("number", "Y in window-local screenshot pixels. Must be provided together with x.")},
        {"button", button_property_schema()},
        {"count", std::move(count)},
        {"modifier", modifier_property_schema()},
        {"from_zoom", typed("boolean",
                            "When true, x and y are pixel coordinates in the last `zoom` image for this pid. The "
                            "driver maps them back to window coords.")},
        {"scope", std::move(scope)},
        {"delivery_mode", delivery_mode_property_schema()}};
    return engine::ToolDescriptor{
        "click", std::string(kClickDescription),
        object{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}},
        kClickAnnotations};
  }();
  return d;
}

const engine::ToolDescriptor& right_click_descriptor() {
  static const engine::ToolDescriptor d = gesture_descriptor("right_click", kRightClickDescription);
  return d;
}

const engine::ToolDescriptor& double_click_descriptor() {
  static const engine::ToolDescriptor d = gesture_descriptor("double_click", kDoubleClickDescription);
  return d;
}

}  // namespace quv::input
