/*
 * Builds the descriptors of the nine input tools: name, long description, input schema and
 * annotations. Each input is a struct whose `json_fields` table ties a member to its JSON name,
 * schema and help text; closed_descriptor passes the struct to the schema generator as a type. The
 * accessors at the end do this on their first call and keep the result. No input struct is filled
 * here, so a change to a table changes what clients are told, not what a tool does. Rules that
 * span several fields are stated only in the prose.
 */
#include "driver/contract/conventions.hpp"
#include "driver/input/readers.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

// The inputs' tables, for their schemas; the tools read the members with
// their own texts.

using contract::integer_schema;
using contract::optional;
using contract::required;
using Delivery = contract::InputDeliveryMode;
using Strings = std::vector<std::string>;

// The bounds are template arguments because `with_schema` is given the address of a function
// without parameters: each range becomes a function of its own, such as &bounded<1, 3>, which can
// sit in a constexpr table. Both ends belong to the range, so for a click count 1 and 3 are valid
// while 0 and 4 are not.
template <std::int64_t Min, std::int64_t Max>
boost::json::object bounded() {
  return contract::bounded_integer_schema(Min, Max);
}

// A function rather than a constant, since `defaulted` is handed the address of something to call
// for the default. It has to agree with the member initializers of `scope` in ClickInput and
// ScrollInput.
CoordinateScope window_scope() { return CoordinateScope::window; }

// T serves only as a type: no object of it is made here. The name and description are copied into
// strings, so the descriptor owns its text. `empty` matters for an input without any required
// field; for the others the list of required names is not empty anyway.
template <class T>
engine::ToolDescriptor closed_descriptor(std::string_view name, std::string_view description,
                                         contract::ToolAnnotations annotations,
                                         contract::EmptyRequired empty = contract::EmptyRequired::listed) {
  return {std::string(name), std::string(description),
          contract::input_schema_for<T>(false, empty, contract::Inner::as_declared), annotations};
}

constexpr std::string_view kScrollDescription =
    "Scroll the target pid's focused region.\n\n"
    "Windows transport: WM_VSCROLL / WM_HSCROLL posted to the window \u2014 the same events the OS sends when "
    "scrollbars or trackpads scroll, so any window that handles scrollbars correctly responds to this. The macOS "
    "driver reaches the same end with synthesized PageDown and arrow keystrokes posted to the process; both "
    "approaches reach backgrounded windows.\n\n"
    "Mapping: `by: \"page\"` \u2192 SB_PAGEDOWN/UP/LEFT/RIGHT \u00d7 amount; `by: \"line\"` \u2192 "
    "SB_LINEDOWN/UP/LEFT/RIGHT \u00d7 amount.\n\n"
    "Note: `element_token` is accepted for cross-platform parity but currently no-op on Windows (UIA SetFocus not "
    "wired up yet \u2014 same caveat as `press_key`).";

// The list of key names appears here, in kPressKeyDescription and in the `key` field of
// PressKeyInput. A new key name belongs in all three, or clients read a different vocabulary from
// tool to tool. The form that clicks at `x`, `y` before sending the combo is described only in the
// fields of HotkeyInput.
constexpr std::string_view kHotkeyDescription =
    "Press a combination of keys simultaneously \u2014 e.g. `[\"ctrl\", \"c\"]` for Copy, `[\"ctrl\", \"shift\", "
    "\"t\"]` for reopen-closed-tab. Dispatch is target-aware:\n\n"
    "- **Modern XAML / WinUI / UWP targets** route through UI Automation: the driver walks the target's "
    "accessibility subtree, finds a descendant whose AcceleratorKey matches the combo, and invokes it. No focus "
    "steal, no system-queue input.\n\n"
    "- **Legacy Win32 targets with modifiers** (Ctrl+S, Alt+Tab, etc.) route through `SendInput` against the system "
    "input queue, with a brief `SetForegroundWindow` swap so the events land on the target. This path is necessary "
    "because PostMessage(WM_KEYDOWN, VK_CONTROL) does NOT update the OS-wide modifier state visible to `GetKeyState` "
    "/ `TranslateAccelerator`, so Win32 apps that bind accelerators via `TranslateAccelerator` (LibreOffice, FAR, "
    "classic Notepad, etc.) never see the combo as a real accelerator on the PostMessage-only path. Trade-off: brief "
    "foreground swap (mitigated by restoring the previous foreground after the keystrokes flush). Requires the daemon "
    "to have UIAccess integrity so `SetForegroundWindow` is permitted \u2014 the MCP proxy auto-prefers the "
    "`quv-driver-uia.exe` worker pipe when both daemons are running.\n\n"
    "- **Legacy Win32 targets without modifiers** (plain `enter`, `tab`, `f5`, etc.) route through "
    "`PostMessage(WM_KEYDOWN/UP)` \u2014 no focus steal, no need to update modifier state.\n\n"
    "The target does NOT need to be frontmost in any branch.\n\n"
    "**`window_id`** (optional): explicit HWND when the pid owns more than one window; otherwise the pid's first "
    "visible window is used.\n\n"
    "Recognized modifiers: ctrl/control, shift, alt, win/windows. Non-modifier keys use the same vocabulary as "
    "`press_key` (return, tab, escape, up/down/left/right, space, delete, home, end, pageup, pagedown, f1-f12, "
    "letters, digits). Order: modifiers first, one non-modifier last.";

// Covers the posted-message route and the element token. The click-to-focus form with `x` and `y`
// and the desktop scope are explained only in the field texts of PressKeyInput, so the full
// contract is the two read together.
constexpr std::string_view kPressKeyDescription =
    "Press and release a single key, delivered directly to the target pid's top-level window via "
    "PostMessage(WM_KEYDOWN/WM_KEYUP). The target does NOT need to be frontmost \u2014 no focus steal.\n\n"
    "Optional `window_id` selects a specific HWND when the pid owns more than one; without it the first visible "
    "top-level window for the pid is used.\n\n"
    "Key vocabulary: return, tab, escape, up/down/left/right, space, delete, home, end, pageup, pagedown, f1-f12, "
    "plus any letter or digit. Optional `modifiers` array takes ctrl/shift/alt/win. For true combinations (ctrl+c), "
    "`hotkey` is a cleaner surface.\n\n"
    "`element_token` focuses the cached UIA element before sending the key; the top-level window remains "
    "backgrounded when delivery_mode is background.";

// The range and default of `delay_ms` are repeated in TypeTextInput, where bounded<0, 200> puts
// them in the schema; change them together. As described, 40 plain UTF-16 units with a delay of 0
// need at least three batches, 16 + 16 + 8, while a positive delay sends every character
// separately. The warning against replaying after SetValue matters to a client because a second
// attempt could enter the text twice.
constexpr std::string_view kTypeTextDescription =
    "Insert text into the target pid via character-by-character PostMessage(WM_CHAR) to the focused window. No focus "
    "steal.\n\n"
    "Special keys (Return, Escape, arrows, Tab) go through `press_key` / `hotkey` \u2014 they are not text.\n\n"
    "**Routing on Windows.** `element_token` selects a specific UIA element and writes its ValuePattern value. For "
    "no-element foreground typing, a separate capability-gated path can use the exact focused UIA Document only when "
    "it is writable and empty. Eligibility depends on control capabilities and live focus, not app names. "
    "Chromium/Electron windows keep their existing boundary because a UIA value echo does not prove that the "
    "renderer accepted the text. The path reads the value and caret back; after SetValue starts, an unverifiable "
    "result requires a fresh observation before any retry and is never replayed through native input. This replaces "
    "the full ValuePattern value, so rich-text formatting and native undo behavior are not guaranteed; single-line "
    "Edit controls keep the existing input route. For other XAML / WinUI3 / UWP cases, use `element_token` from "
    "`get_window_state`; background WM_CHAR does not reach their CoreInput dispatcher. Native ConsoleHost on Windows "
    "ARM64 is hard-refused because it can accept synthesized Unicode events without delivering them; use a process "
    "or PTY setup channel instead. Legacy Win32 apps still use the PostMessage path, preserving the no-focus-steal "
    "property.\n\n"
    "`delay_ms` (0\u2013200, default 0) sets the pace on the PostMessage and SendInput paths. 0 sends text in "
    "batches of up to 16 UTF-16 units; Return and Tab stay real key presses. A positive value sends one key per "
    "character with that pause, for debounced search boxes and autocomplete. If a target takes only part of a "
    "batch, the rest is retyped one paced key at a time. Ignored on the UIA path (SetValue is atomic).";

// The defaults 500 and 20 are stated here and again in the field texts of DragInput; the members
// themselves stay empty when the client leaves them out. The error names quoted here are strings a
// client may compare, so they have to match the codes the tool returns; `background_unavailable`
// is one that delivery.cpp produces.
constexpr std::string_view kDragDescription =
    "Press-drag-release gesture from (from_x, from_y) to (to_x, to_y) in window-local screenshot pixels. "
    "duration_ms (default 500) is the wall-clock budget; steps (default 20) interpolates intermediate WM_MOUSEMOVE "
    "events along the path. Background delivery does not steal focus; delivery_mode:\"foreground\" activates the "
    "target and refuses with foreground_unavailable, sending nothing, when another window still covers the start "
    "point. After a zoom call, pass from_zoom=true. Drags that start on a window caption / title bar or resize "
    "border (i.e. moving or resizing the window itself) cannot be delivered in the background \u2014 the OS "
    "move/resize loop needs real pointer input \u2014 so they return background_unavailable; re-issue those with "
    "delivery_mode:\"foreground\". `modifier` holds keys from press to release in delivery_mode:\"foreground\" and "
    "scope:\"desktop\" via SendInput. Background drags with modifiers return background_unavailable because posted "
    "messages and pen injection cannot carry live modifier-key state.";

// The flags are positional, so their order has to follow the declaration of
// contract::ToolAnnotations. Seven of the nine tools share this set. The scroll tool differs in
// the second flag, move_cursor in the last three.
constexpr contract::ToolAnnotations kClickAnnotations{false, true, false, true};

// This text promises an order: hit test first, posted messages only after a miss, foreground last.
// A miss corresponds to HitTestInvokeStatus::missed; busy, timeout and unavailable are separate
// answers and not covered by that promise. Besides the `background_unavailable` named here,
// delivery.cpp can classify a failure as `background_occluded` or `background_uipi_blocked`, with
// the same advice to retry in the foreground.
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
    "to full-window space. Windows-only conveniences: `button` (\"left\", \"right\" or \"middle\") switches the mouse button (the macOS "
    "implementation offers right-click as the separate `right_click` tool); `action: \"expand\"` on an "
    "`element_token` opens the element through UIA ExpandCollapsePattern (the dropdown half of an MSAA split button), "
    "and any other action uses the default invoke. `debug_image_out` is not supported yet.";

// The input type is shared with double_click, so what holds for right-clicks alone has to be said
// here and not in a field text. That applies to `modifier`, whose effect the two descriptions
// state differently.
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

// Says that `modifier` is accepted without effect, while the shared table lists the field for both
// gesture tools. A client learns of the difference only from this paragraph, so it has to stay in
// step with the tool's handling of the field.
constexpr std::string_view kDoubleClickDescription =
    "Double-click against a target pid. Two addressing modes:\n\n"
    "- `element_token` (from the last `get_window_state` snapshot of that window): synthesizes a stamped pixel "
    "double-click at the element's cached on-screen center via PostMessage. (Windows has no analogue of the macOS "
    "AXOpen action; the macOS driver tries it first and falls back to this pixel recipe where it is absent, so the "
    "visible behaviour is the same.)\n"
    "- `x`, `y` in window-local screenshot pixels, top-left origin of the PNG returned by `get_window_state`: posts "
    "two WM_LBUTTONDOWN/UP pairs in quick succession to the deepest child window at that point.\n\n"
    "Exactly one of `element_token` or (`x` AND `y`) must be provided. `pid` is required with `x`, `y`; an "
    "`element_token` carries its own pid.\n\n"
    "The macOS-only `modifier` field is accepted for parity and does nothing on Windows: posted messages do not "
    "carry modifier-key state.";


// The widest of the inputs: the only one with `action`, `capture_id` and `count`. Every field may
// be left out as far as the schema goes. That exactly one of `element_token` or the pair `x`, `y`
// is needed, and that `pid` depends on the scope, is said in kClickDescription and has to be
// checked by whoever reads the input.
struct ClickInput {
  std::optional<std::string> session;
  // 64-bit and optional: absent is distinct from 0, and a token can supply both values instead.
  std::optional<std::int64_t> pid, window_id;
  std::optional<std::string> element_token, action, capture_id;
  // Two separate optionals, so the schema admits one without the other; that they belong together
  // is stated only in their texts.
  std::optional<double> x, y;
  std::optional<contract::MouseButton> button;
  // Empty when left out, not 1: the default in the help text has to be applied by the reader.
  std::optional<std::int64_t> count;
  std::optional<Strings> modifier;
  std::optional<bool> from_zoom;
  // Not optional, unlike in the keyboard, drag and cursor inputs: a missing scope becomes window
  // here, and the difference between "left out" and "window" is lost.
  CoordinateScope scope = CoordinateScope::window;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "ClickInput";
  // The same rules constant appears in every input of this file, so a change to how unlisted
  // members are treated belongs in that constant and not in one struct.
  static constexpr auto json_rules = contract::kClosedRules;
  using S = ClickInput;
  // Has to come after the members: an initializer inside the class sees only what is declared
  // above it, and the table takes their addresses. Being constexpr, it can hold only literals and
  // function addresses, which is why the schemas are passed as functions and not as JSON objects.
  // The `*_field` helpers give the fields shared between tools one wording.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("pid", &S::pid)
          .with_schema(&integer_schema)
          .describe("Target process ID for window scope. Optional with element_token (the token carries the pid). "
                    "Omit with scope=desktop for screen-absolute coordinates from get_desktop_state."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("HWND of the target window. Omit when element_token is supplied (the token carries it)."),
      element_token_field(&S::element_token),
      optional("action", &S::action)
          .describe("Accessibility action for an element_token target. \"expand\" opens the element through UIA "
                    "ExpandCollapsePattern, or clicks the dropdown half of an MSAA split button. Omit for the "
                    "default invoke."),
      optional("capture_id", &S::capture_id)
          .with_schema(&contract::nonempty_string_schema)
          .describe("Optional ID from get_window_state or get_desktop_state. When present, x and y are admitted "
                    "against that exact capture and the ID is consumed before native dispatch."),
      optional("x", &S::x).describe("X in window-local screenshot pixels \u2014 same space as the PNG "
                                    "get_window_state returns. Must be provided together with y."),
      optional("y", &S::y).describe("Y in window-local screenshot pixels. Must be provided together with x."),
      button_field(&S::button),
      optional("count", &S::count)
          .with_schema(&bounded<1, 3>)
          .describe("Click count \u2014 1 (single), 2 (double), 3 (triple). Default 1."),
      modifier_field(&S::modifier),
      optional("from_zoom", &S::from_zoom)
          .describe("When true, x and y are pixel coordinates in the last `zoom` image for this pid. The driver "
                    "maps them back to window coords."),
      velmoran::json::defaulted("scope", &S::scope, &window_scope)
          .describe("Coordinate frame (default \"window\"). Pass \"desktop\" with x,y and no pid/window_id for a "
                    "screen-absolute click in get_desktop_state coordinates."),
      delivery_mode_field(&S::delivery_mode)};
};

// What right_click and double_click take.
struct GestureInput {
  // There is no `scope`, `button`, `count` or `capture_id`: the tool's name fixes the button and
  // the count, and neither desktop coordinates nor a click bound to a capture can be expressed. A
  // client that needs those has to use click.
  std::optional<std::string> session;
  std::optional<std::int64_t> pid, window_id;
  // Needed when `x` and `y` are absent, though the table cannot say so; the rule is in both tool
  // descriptions.
  std::optional<std::string> element_token;
  std::optional<double> x, y;
  std::optional<Strings> modifier;
  // Changes the meaning of `x` and `y` from window pixels to pixels of the last zoom image, so a
  // reader has to look at it before using them.
  std::optional<bool> from_zoom;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "GestureInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = GestureInput;
  // One table for two tools: an edit to a text here shows up in the schemas of right_click and
  // double_click alike, so the wording has to be true for both.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("pid", &S::pid)
          .with_schema(&integer_schema)
          .describe("Target process ID. Optional with element_token (the token carries the pid)."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("HWND for the target window. Omit when element_token is supplied (the token carries it)."),
      element_token_field(&S::element_token),
      optional("x", &S::x).describe("X in window-local screenshot pixels. Must be provided together with y."),
      optional("y", &S::y).describe("Y in window-local screenshot pixels. Must be provided together with x."),
      modifier_field(&S::modifier),
      optional("from_zoom", &S::from_zoom)
          .describe("After a zoom call, pass true to translate zoom-image coords back to window space."),
      delivery_mode_field(&S::delivery_mode)};
};

// Only `direction` is required. With nothing else than that and a pid, the texts promise three
// line ticks in the pid's first visible window.
struct ScrollInput {
  std::optional<std::string> session;
  std::optional<std::int64_t> pid;
  // Value-initialized so that the member is defined before it is read; since the field is
  // required, this is not a default offered to the client.
  contract::ScrollDirection direction{};
  std::optional<contract::ScrollGranularity> by;
  // The schema allows 1 to 50. Zero is outside the range, and so is a negative amount: going the
  // other way is expressed through `direction`.
  std::optional<std::int64_t> amount;
  // The frame of these depends on other fields: window pixels when a pid or window is named,
  // screen coordinates for the desktop scope. The same numbers therefore point to different
  // places, and a reader has to settle the target first.
  std::optional<double> x, y;
  std::optional<std::int64_t> window_id;
  std::optional<std::string> element_token;
  CoordinateScope scope = CoordinateScope::window;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "ScrollInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = ScrollInput;
  // The defaults of `by` and `amount` exist only as text in this table, whereas that of `scope` is
  // attached through window_scope. Changing "Default 3" alone does not change how far the tool
  // scrolls.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("pid", &S::pid)
          .with_schema(&integer_schema)
          .describe("Target process ID for window scope. Optional with element_token (the token carries the pid). "
                    "Omit with scope=desktop for screen-absolute coordinates from get_desktop_state."),
      required("direction", &S::direction).describe("Scroll direction."),
      optional("by", &S::by).describe("Scroll granularity. Default: line."),
      optional("amount", &S::amount).with_schema(&bounded<1, 50>).describe("Number of scroll ticks. Default 3."),
      optional("x", &S::x)
          .describe("With pid/window_id: window-local screenshot X used to target a nested scroll surface in "
                    "foreground mode. Without pid/window_id: screen-absolute X for desktop scope. Must be paired "
                    "with y."),
      optional("y", &S::y)
          .describe("With pid/window_id: window-local screenshot Y used to target a nested scroll surface in "
                    "foreground mode. Without pid/window_id: screen-absolute Y for desktop scope. Must be paired "
                    "with x."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("HWND of the target window. Omit when element_token is supplied; otherwise auto-resolves the "
                    "pid's first visible window."),
      element_token_field(&S::element_token),
      velmoran::json::defaulted("scope", &S::scope, &window_scope)
          .describe("Use \"desktop\" with x,y and no pid/window_id for screen-absolute coordinates from "
                    "get_desktop_state. Default \"window\"."),
      delivery_mode_field(&S::delivery_mode)};
};

// Takes the ordinary string list and raises its minimum length, since a combination needs a
// modifier and a key. ["ctrl", "c"] has two entries and fits; ["c"] has one and does not. Only the
// entries are counted: ["a", "b"] fits as well, so which names are modifiers has to be checked
// elsewhere. The list is a local copy, so the other users of string_list_schema are unaffected.
boost::json::object combo_schema() {
  boost::json::object s = contract::string_list_schema();
  s["minItems"] = 2;
  return s;
}

// The modifiers and the key travel in one list here, where press_key keeps them in two fields. The
// order, modifiers first and one other key last, is a rule of the description and not of the
// schema.
struct HotkeyInput {
  std::optional<std::string> session;
  // Optional, so a reader can tell a missing scope from an explicit "window". PressKeyInput,
  // TypeTextInput, DragInput and MoveCursorInput keep it the same way.
  std::optional<CoordinateScope> scope;
  std::optional<std::int64_t> pid;
  // A plain vector, because the field is required; an empty one is already excluded by the minimum
  // in combo_schema.
  Strings keys;
  std::optional<std::string> element_token;
  std::optional<double> x, y;
  std::optional<std::int64_t> window_id;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "HotkeyInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = HotkeyInput;
  // `x` and `y` carry the click-to-focus meaning here, not a place where the hotkey itself acts:
  // the click comes first and the combo follows. It therefore has the side effects of a click on
  // whatever lies at that point.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("scope", &S::scope)
          .describe("Use desktop with no pid/window_id to send the hotkey to the current foreground application."),
      optional("pid", &S::pid).with_schema(&integer_schema).describe("Target process ID."),
      required("keys", &S::keys)
          .with_schema(&combo_schema)
          .describe("Modifier(s) and one non-modifier key, e.g. [\"ctrl\", \"c\"]."),
      element_token_field(&S::element_token),
      optional("x", &S::x)
          .describe("Window-local screenshot-pixel X \u2014 the element px action form: pixel-click there to "
                    "focus, then send the combo (so e.g. Ctrl+V pastes into that field). Pass with y. Use for "
                    "Chromium/Electron surfaces the background combo can't reach."),
      optional("y", &S::y).describe("Window-local screenshot-pixel Y (see x)."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("Explicit HWND when the pid owns multiple windows."),
      delivery_mode_field(&S::delivery_mode)};
};

// One key with optional modifiers. With `key` alone the request is complete as far as the schema
// goes; the target comes from a pid, a token or the desktop scope, and that choice is not
// expressed in the table.
struct PressKeyInput {
  std::optional<std::string> session;
  std::optional<CoordinateScope> scope;
  std::optional<std::int64_t> pid;
  // An ordinary string to the schema, with no list of allowed values: an unknown key name passes
  // it and has to be refused by the tool.
  std::string key;
  // Spelled `modifiers` and given its own text, where the mouse inputs use the shared
  // modifier_field. Replacing it with the helper would change what clients read about the field.
  std::optional<Strings> modifiers;
  std::optional<std::string> element_token;
  std::optional<double> x, y;
  std::optional<std::int64_t> window_id;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "PressKeyInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = PressKeyInput;
  // The text of `x` rules out combining it with `element_token`: both are ways to choose where the
  // key goes, by a click or by the element. The schema itself lets the two through together.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("scope", &S::scope)
          .describe("Use desktop with no pid/window_id to send the key to the current foreground application."),
      optional("pid", &S::pid).with_schema(&integer_schema).describe("Target process ID."),
      required("key", &S::key)
          .describe("Key name (return, tab, escape, up, down, left, right, space, delete, home, end, pageup, "
                    "pagedown, f1-f12, letter, digit)."),
      optional("modifiers", &S::modifiers)
          .describe("Optional modifier names held while the key is pressed (ctrl/shift/alt/win)."),
      element_token_field(&S::element_token),
      optional("x", &S::x)
          .describe("Window-local screenshot-pixel X \u2014 the element px action form: pixel-click there to "
                    "focus, then send the key. Use when the key must go to a Chromium/Electron surface the UIA "
                    "path can't focus. Pass with y, no element_token."),
      optional("y", &S::y).describe("Window-local screenshot-pixel Y (see x)."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("HWND for the target window. Omit when element_token is supplied; otherwise auto-resolves the "
                    "pid's first visible window."),
      delivery_mode_field(&S::delivery_mode)};
};

// Three ways to choose the field to type into: a token, a point to click first, or whatever has
// the focus in the target. They lead to different routes, so the result's certainty depends on the
// choice; the token route is the one whose text promises a read-back of the same element.
struct TypeTextInput {
  std::optional<std::string> session;
  std::optional<CoordinateScope> scope;
  std::optional<std::int64_t> pid;
  // The table sets no minimum length for this required text, so it gives no answer of its own for
  // an empty string.
  std::string text;
  std::optional<std::int64_t> window_id;
  std::optional<std::string> element_token;
  std::optional<double> x, y;
  // Milliseconds between characters. At the upper bound of 200, a text of 100 characters spends
  // about 20 seconds in pauses, which a caller's own time limit has to allow for.
  std::optional<std::int64_t> delay_ms;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "TypeTextInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = TypeTextInput;
  // `element_token` is written out with element_token_schema instead of coming from
  // element_token_field, because this tool needs a longer text: it tells the client when a write
  // counts as confirmed and that a fresh snapshot is due before retrying an unverifiable one.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("scope", &S::scope)
          .describe("Use desktop with no pid/window_id to type into the current foreground application."),
      optional("pid", &S::pid).with_schema(&integer_schema).describe("Target process ID."),
      required("text", &S::text).describe("Text to insert at the focused element's cursor."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("HWND of the target window. Omit when element_token is supplied (the token carries it)."),
      optional("element_token", &S::element_token)
          .with_schema(&contract::element_token_schema)
          .describe("Opaque element handle from get_window_state. When supplied, type_text writes through UIA "
                    "ValuePattern and reads that exact element back by handle. The shared ActionResult is "
                    "confirmed only when the complete expected value is synchronously visible. If SetValue "
                    "succeeds but read-back is stale or unavailable, the result is unverifiable with no "
                    "escalation; take a fresh snapshot before retrying because deferred providers may publish "
                    "only after this call returns."),
      optional("x", &S::x)
          .describe("Window-local screenshot-pixel X of the field to type into \u2014 the element px action form. "
                    "Pass x,y (no element_token) and the tool pixel-clicks there to establish real renderer focus, "
                    "then types. Use for Chromium/Electron inputs the UIA/WM_CHAR path can't reach. Read straight "
                    "off the get_window_state PNG, same convention as click."),
      optional("y", &S::y).describe("Window-local screenshot-pixel Y of the field (see x)."),
      optional("delay_ms", &S::delay_ms)
          .with_schema(&bounded<0, 200>)
          .describe("Milliseconds between characters. Default 0 sends batched key events; a positive value sends "
                    "one key per character with this pause."),
      delivery_mode_field(&S::delivery_mode)};
};

// Four coordinates are required and there is no token: a drag is addressed by points alone. The
// target window may still be left open, in which case the text says the driver takes the frontmost
// one of the pid.
struct DragInput {
  std::optional<std::string> session;
  std::optional<CoordinateScope> scope;
  std::optional<std::int64_t> pid, window_id;
  // The zeros only keep the members defined; all four are required fields, so (0, 0) is a real
  // point when a client sends it and not a sign of a missing value.
  double from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  // Time and step count are independent. With the defaults the budget works out at 500 / 20 = 25
  // ms per step; 200 steps in the same time leave 2.5 ms each. A duration of 0 is allowed, but 0
  // steps is not, which also keeps such a division defined.
  std::optional<std::int64_t> duration_ms, steps;
  std::optional<Strings> modifier;
  std::optional<contract::MouseButton> button;
  std::optional<bool> from_zoom;
  std::optional<Delivery> delivery_mode;
  static constexpr std::string_view json_name = "DragInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = DragInput;
  // `from_zoom` covers both ends of the drag at once, so a start in zoom pixels cannot be combined
  // with an end in window pixels.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("scope", &S::scope).describe("Use desktop with no pid/window_id for screen-absolute coordinates."),
      optional("pid", &S::pid).with_schema(&integer_schema).describe("Target process ID."),
      optional("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("Target window handle (HWND). Optional \u2014 driver picks frontmost window of pid when "
                    "omitted."),
      required("from_x", &S::from_x).describe("Drag-start X in window-local screenshot pixels."),
      required("from_y", &S::from_y).describe("Drag-start Y in window-local screenshot pixels."),
      required("to_x", &S::to_x).describe("Drag-end X in window-local screenshot pixels."),
      required("to_y", &S::to_y).describe("Drag-end Y in window-local screenshot pixels."),
      optional("duration_ms", &S::duration_ms)
          .with_schema(&bounded<0, 10000>)
          .describe("Wall-clock duration of drag path. Default: 500."),
      optional("steps", &S::steps)
          .with_schema(&bounded<1, 200>)
          .describe("Number of intermediate WM_MOUSEMOVE events. Default: 20."),
      modifier_field(&S::modifier),
      button_field(&S::button),
      optional("from_zoom", &S::from_zoom)
          .describe("When true, coordinates are in the last zoom image for this pid."),
      delivery_mode_field(&S::delivery_mode)};
};

// The only input without `pid`, `window_id` and `delivery_mode`: it addresses a cursor on the
// screen and not an application.
struct MoveCursorInput {
  std::optional<std::string> session;
  std::optional<CoordinateScope> scope;
  // Required and plain, like the drag coordinates. Their frame follows `scope`: screen coordinates
  // of the overlay for the window scope, pixels of the desktop screenshot for the desktop scope.
  double x = 0, y = 0;
  std::optional<std::string> cursor_id;
  static constexpr std::string_view json_name = "MoveCursorInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = MoveCursorInput;
  // The name 'default' for a missing `cursor_id` is only in the text; the member stays empty, and
  // the reader has to fill it in.
  static constexpr auto json_fields = std::tuple{
      session_field(&S::session),
      optional("scope", &S::scope)
          .describe("desktop moves the real OS pointer; window moves only the agent overlay."),
      required("x", &S::x)
          .describe("Destination X. Window scope: screen coordinates of the agent cursor overlay. Desktop scope: "
                    "get_desktop_state screenshot pixels."),
      required("y", &S::y).describe("Destination Y, in the same space as x."),
      optional("cursor_id", &S::cursor_id).describe("Cursor instance to move. Default: 'default'.")};
};

}  // namespace

// The descriptor is built on the first call and lives until the program ends, so callers may keep
// the reference. The language makes concurrent first calls wait for a single construction.
// Building on demand also avoids relying on the order in which statics of other source files are
// initialized.
const engine::ToolDescriptor& click_descriptor() {
  // ClickInput has no required field, so its list of required names would be empty. This is the
  // one tool that asks for `left_out` in that case; dropping the argument would change its
  // published schema.
  static const engine::ToolDescriptor d = closed_descriptor<ClickInput>(
      "click", kClickDescription, kClickAnnotations, contract::EmptyRequired::left_out);
  return d;
}

const engine::ToolDescriptor& right_click_descriptor() {
  // GestureInput has no required field either, but the default `listed` applies, so the empty list
  // is handled differently from click's.
  static const engine::ToolDescriptor d =
      closed_descriptor<GestureInput>("right_click", kRightClickDescription, kClickAnnotations);
  return d;
}

const engine::ToolDescriptor& double_click_descriptor() {
  // Generates a second schema from the table right_click uses; the name and the description are
  // all that sets the two descriptors apart.
  static const engine::ToolDescriptor d =
      closed_descriptor<GestureInput>("double_click", kDoubleClickDescription, kClickAnnotations);
  return d;
}

const engine::ToolDescriptor& scroll_descriptor() {
  // The annotations are spelled out, so a change to kClickAnnotations does not reach this tool.
  static const engine::ToolDescriptor d = closed_descriptor<ScrollInput>(
      "scroll", kScrollDescription, contract::ToolAnnotations{false, false, false, true});
  return d;
}

const engine::ToolDescriptor& hotkey_descriptor() {
  // `keys` is the only required name in this schema, so a request without any target passes it and
  // has to be judged by the tool.
  static const engine::ToolDescriptor d =
      closed_descriptor<HotkeyInput>("hotkey", kHotkeyDescription, kClickAnnotations);
  return d;
}

const engine::ToolDescriptor& press_key_descriptor() {
  static const engine::ToolDescriptor d =
      closed_descriptor<PressKeyInput>("press_key", kPressKeyDescription, kClickAnnotations);
  return d;
}

const engine::ToolDescriptor& type_text_descriptor() {
  // Shares the click annotations although it types: the flags describe the kind of effect, and a
  // change to them for clicking would change them here too.
  static const engine::ToolDescriptor d =
      closed_descriptor<TypeTextInput>("type_text", kTypeTextDescription, kClickAnnotations);
  return d;
}

const engine::ToolDescriptor& drag_descriptor() {
  // The name given here is what clients see, while the struct's `json_name` is "DragInput";
  // renaming one does not rename the other.
  static const engine::ToolDescriptor d = closed_descriptor<DragInput>("drag", kDragDescription, kClickAnnotations);
  return d;
}

const engine::ToolDescriptor& move_cursor_descriptor() {
  // The description stands inline because it is a single sentence pair; the meaning of the scopes
  // is left to the field text in MoveCursorInput.
  static const engine::ToolDescriptor d = closed_descriptor<MoveCursorInput>(
      "move_cursor", "Move the agent cursor overlay to (x, y). Does NOT move the real mouse cursor.",
      contract::ToolAnnotations{false, false, true, false});
  return d;
}

}  // namespace quv::input
