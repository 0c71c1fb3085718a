/*
 * Ties each input struct to its JSON form through a static `json_fields` table, which pairs a JSON
 * name with a member, a schema function and, where needed, a description or a reader. The same
 * kind of table serves both directions: `read_tool_arguments` fills a record from a request, and
 * the schema functions at the end publish a document from the record type. Most action records
 * splice the common addressing fields into their table. A member added to a struct therefore has
 * no JSON form until its table names it.
 */
#pragma once

// What agents send the pointer, keyboard, window, menu and screen tools:
// their input records, the schema fragments the inputs share, how a tool
// reads its arguments (the engine's own members dropped first) and answers
// arguments it cannot read, and the published input documents.
//
// Every record here refuses keys it does not know. Readers check the JSON
// type of each member, not the bounds the documents publish: those are the
// tools' to apply.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"
#include "driver/contract/target.hpp"

namespace quv::contract {

// ---- reading a tool's arguments ----

// Removes every top-level member whose key begins with "_" (a client's own
// internal-looking members); any value that is no object stays as it is.
void drop_meta_arguments(boost::json::value& arguments);

// A tool's answer to arguments it will not act on: the text it shows and,
// where it has one, its structured content.
struct ArgumentRefusal {
  // For a failed read this holds the tool's name followed by the reader's own text.
  std::string message;
  // Absent means the refusal is text alone; both builders below fill it in.
  std::optional<boost::json::object> details;
  friend bool operator==(const ArgumentRefusal&, const ArgumentRefusal&) = default;
};

// "<tool>: invalid arguments: <reader text>", detailed as
// {"code":"invalid_arguments","detail":<reader text>,"tool":<tool>}.
ArgumentRefusal invalid_arguments(std::string_view tool, std::string_view reader_text);

// A refusal detailed by its code alone, {"code":<code>}.
ArgumentRefusal coded_refusal(std::string message, std::string_view code);

// The tool's input record, read once the engine's members are dropped.
template <class T>
std::expected<T, ArgumentRefusal> read_tool_arguments(std::string_view tool,
                                                      boost::json::value arguments) {
  // This must come before the read: the records are closed, so a leftover top-level key such as
  // "_trace" would be refused as unknown. `arguments` is a copy or a moved-in value, so the
  // removal does not reach a tree the caller kept.
  drop_meta_arguments(arguments);
  auto read = read_tree<T>(arguments);
  // The reader's error becomes a refusal that carries the tool's name, so callers handle one error
  // type whichever record they asked for.
  if (!read) return std::unexpected(invalid_arguments(tool, read.error().message));
  return std::move(*read);
}

// ---- schema fragments of the inputs ----

// The `session` text of the action, observation and clipboard inputs.
inline constexpr std::string_view kSessionDescription =
    "For multi-call work, prefer a short public session label and repeat it on every call that\n"
    "accepts it.";

// The snapshot id ("s" and eight lower-case hexadecimal digits), a colon
// and a row number, as window observations issue them.
boost::json::object element_token_schema();

// The enumerators keep their default values, counting up from 0, which the name list below relies
// on.
enum class MouseButton : std::uint8_t { left, right, middle };
// The list gives names without enumerators, so they pair by position: 0 is "left", 1 "right" and 2
// "middle". Add or move an enumerator only together with its name and the count.
constexpr auto json_enum(MouseButton) {
  return action_enum<MouseButton, 3>({"left", "right", "middle"});
}

enum class ScrollDirection : std::uint8_t { up, down, left, right };
// The order differs from the buttons' list: "left" is 2 here but 0 there, so the two lists cannot
// be exchanged.
constexpr auto json_enum(ScrollDirection) {
  return action_enum<ScrollDirection, 4>({"up", "down", "left", "right"});
}

enum class ScrollGranularity : std::uint8_t { line, page };
// The count of 2 has to follow the enumerators, as with the lists above.
constexpr auto json_enum(ScrollGranularity) { return action_enum<ScrollGranularity, 2>({"line", "page"}); }

// These are functions and not constants because the tables below are compile-time values: they can
// hold a function's address, but not a JSON object that allocates memory.
boost::json::object click_button_schema();   // "left", "right", "middle"
boost::json::object click_count_schema();    // 1 to 3
boost::json::object scroll_by_schema();      // "line", "page"
boost::json::object scroll_amount_schema();  // 1 to 50
boost::json::object drag_duration_schema();  // 0 to 10000
boost::json::object drag_steps_schema();     // 1 to 200
boost::json::object menu_path_schema();      // 1 to 16 labels of 1 to 200 characters
boost::json::object hotkey_keys_schema();    // at least two key names

// ---- pointer and keyboard actions ----

namespace action_text {

// One text for all records that use `addressing_fields`; an edit here shows in each of their
// documents. The click's `target` carries no description of its own.
inline constexpr std::string_view kTarget =
    "Preferred per-call target: an exact window (`kind=\"window\"`, `pid`, `window_id`) or the\n"
    "primary desktop (`kind=\"desktop\"`, `display_id=\"primary\"`).";
// Closed records refuse unknown keys, so taking the `scope` field away would turn requests that
// still send it into refusals.
inline constexpr std::string_view kScope =
    "Deprecated flat desktop target retained for wire compatibility.";

}  // namespace action_text

// The optional `target`, legacy `scope` and `session` that every action
// input but the click's carries, in that order.
template <class S>
constexpr auto addressing_fields() {
  // S must have members with these three names, declared above its table. The result is a tuple so
  // that `std::tuple_cat` can put it after a record's own required fields.
  return std::tuple{
      optional("target", &S::target)
          .with_schema(&action_target_schema)
          .describe(action_text::kTarget),
      optional("scope", &S::scope).with_schema(&desktop_scope_schema).describe(action_text::kScope),
      optional("session", &S::session).with_schema(&string_schema).describe(kSessionDescription)};
}

// The numbers mean nothing without the target, which decides whether they are pixels of a window's
// screenshot or of the desktop's.
struct MoveCursorInput {
  // Zero is only the initial value: `x` and `y` are required, so leaving one out fails the read
  // and does not mean 0.
  double x = 0;
  double y = 0;
  // The table lets `target` and `scope` arrive together, alone or not at all; choosing between
  // them is left to the code that uses the record.
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "MoveCursorInput";
  static constexpr auto json_rules = kClosedRules;
  using S = MoveCursorInput;
  // The concatenation gives x, y, target, scope, session. The initializer names members of the
  // struct, so they have to be declared above it.
  static constexpr auto json_fields = std::tuple_cat(
      std::tuple{
          required("x", &S::x)
              .with_schema(&number_schema)
              .describe(
                  "Destination X: window-local screenshot pixels for a window target, native\n"
                  "get_desktop_state screenshot pixels for the desktop."),
          required("y", &S::y)
              .with_schema(&number_schema)
              .describe("Destination Y, in the same space as `x`.")},
      addressing_fields<S>());
  friend bool operator==(const S&, const S&) = default;
};

// Published only: the click tool reads its arguments through its own
// record. A click names its target and its delivery explicitly.
struct ClickInput {
  // Not optional, unlike in the other actions, and there is no `scope` to stand in for it.
  ActionTarget target;
  // The initial value is no default for callers: the table requires the field, so a click has to
  // state its delivery.
  InputDeliveryMode delivery_mode = InputDeliveryMode::background;
  // The table requires neither the coordinates nor the token, so an object with only `target` and
  // `delivery_mode` satisfies it.
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> element_token;
  std::optional<std::string> capture_id;  // a registered screenshot; x and y are its pixels
  std::optional<std::string> session;
  std::optional<MouseButton> button;
  std::optional<std::uint32_t> count;

  static constexpr std::string_view json_name = "ClickInput";
  static constexpr auto json_rules = kClosedRules;
  using S = ClickInput;
  // Written out in full, since `addressing_fields` would make `target` optional and add the legacy
  // `scope`.
  static constexpr auto json_fields = std::tuple{
      required("target", &S::target).with_schema(&action_target_schema),
      required("delivery_mode", &S::delivery_mode).with_schema(&input_delivery_mode_schema),
      optional("x", &S::x).with_schema(&number_schema),
      optional("y", &S::y).with_schema(&number_schema),
      optional("element_token", &S::element_token).with_schema(&element_token_schema),
      optional("capture_id", &S::capture_id).with_schema(&nonempty_string_schema),
      optional("session", &S::session).with_schema(&string_schema).describe(kSessionDescription),
      optional("button", &S::button).with_schema(&click_button_schema),
      optional("count", &S::count).with_schema(&click_count_schema)};
  friend bool operator==(const S&, const S&) = default;
};

// Both end points are required, while timing, button and modifiers may be left out.
struct DragInput {
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  // A value of 20000 lies outside the published 0 to 10000 but still reads, so the tool has to
  // check the range before it waits on it.
  std::optional<std::uint64_t> duration_ms;  // the tool's own default when absent
  // Published as 1 to 200, yet 0 reads as well; code that divides by the steps must rule it out
  // first.
  std::optional<std::uint64_t> steps;
  std::optional<MouseButton> button;
  // The key is singular here and `modifiers` in the key press input. With closed records, sending
  // one name in place of the other is refused, not ignored.
  std::optional<std::vector<std::string>> modifier;

  static constexpr std::string_view json_name = "DragInput";
  static constexpr auto json_rules = kClosedRules;
  using S = DragInput;
  // Own required fields come first, then the addressing, then the optional drag settings.
  static constexpr auto json_fields = std::tuple_cat(
      std::tuple{required("from_x", &S::from_x).with_schema(&number_schema),
                 required("from_y", &S::from_y).with_schema(&number_schema),
                 required("to_x", &S::to_x).with_schema(&number_schema),
                 required("to_y", &S::to_y).with_schema(&number_schema)},
      addressing_fields<S>(),
      std::tuple{optional("duration_ms", &S::duration_ms).with_schema(&drag_duration_schema),
                 optional("steps", &S::steps).with_schema(&drag_steps_schema),
                 optional("button", &S::button).with_schema(&click_button_schema),
                 optional("modifier", &S::modifier).with_schema(&string_list_schema)});
  friend bool operator==(const S&, const S&) = default;
};

struct ScrollInput {
  double x = 0;
  double y = 0;
  // Only the initial value: `direction` is required, so a request without it fails and does not
  // scroll down.
  ScrollDirection direction = ScrollDirection::down;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  // Left absent when the caller sends nothing, as `amount` is, so the tool can tell no choice from
  // an explicit one and has to supply the default itself.
  std::optional<ScrollGranularity> by;
  std::optional<std::uint64_t> amount;

  static constexpr std::string_view json_name = "ScrollInput";
  static constexpr auto json_rules = kClosedRules;
  using S = ScrollInput;
  // `direction` names no schema function, so its schema comes from the enum's own name list.
  static constexpr auto json_fields =
      std::tuple_cat(std::tuple{required("x", &S::x).with_schema(&number_schema),
                                required("y", &S::y).with_schema(&number_schema),
                                required("direction", &S::direction)},
                     addressing_fields<S>(),
                     std::tuple{optional("by", &S::by).with_schema(&scroll_by_schema),
                                optional("amount", &S::amount).with_schema(&scroll_amount_schema)});
  friend bool operator==(const S&, const S&) = default;
};

struct TypeTextInput {
  // Uses the plain string schema, not the nonempty one that `capture_id` has, so empty text still
  // reads.
  std::string text;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "TypeTextInput";
  static constexpr auto json_rules = kClosedRules;
  using S = TypeTextInput;
  static constexpr auto json_fields = std::tuple_cat(
      std::tuple{required("text", &S::text).with_schema(&string_schema)}, addressing_fields<S>());
  friend bool operator==(const S&, const S&) = default;
};

// One key with its modifiers in a separate list, where the hotkey input puts all its keys into one
// list.
struct PressKeyInput {
  // Any string reads here; whether it names a real key is for the tool to decide.
  std::string key;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  std::optional<std::vector<std::string>> modifiers;

  static constexpr std::string_view json_name = "PressKeyInput";
  static constexpr auto json_rules = kClosedRules;
  using S = PressKeyInput;
  static constexpr auto json_fields = std::tuple_cat(
      std::tuple{required("key", &S::key).with_schema(&string_schema)}, addressing_fields<S>(),
      std::tuple{optional("modifiers", &S::modifiers).with_schema(&string_list_schema)});
  friend bool operator==(const S&, const S&) = default;
};

// Strings only, and at least two of them: "hotkey.keys must contain at
// least two keys".
bool read_hotkey_keys(json::View v, std::vector<std::string>& out, std::string& err);

// The one input here whose published bound is also enforced during the read.
struct HotkeyInput {
  // ["ctrl"] is refused while ["ctrl","c"] reads, so a record that came from a successful read has
  // at least two entries. A record built in code has no such guarantee.
  std::vector<std::string> keys;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "HotkeyInput";
  static constexpr auto json_rules = kClosedRules;
  using S = HotkeyInput;
  // `with_schema` publishes the two-key rule and `read_with` applies it; dropping the second would
  // let a single key through to the tool.
  static constexpr auto json_fields =
      std::tuple_cat(std::tuple{required("keys", &S::keys)
                                    .with_schema(&hotkey_keys_schema)
                                    .read_with(&read_hotkey_keys)},
                     addressing_fields<S>());
  friend bool operator==(const S&, const S&) = default;
};

// ---- windows, menus and the screen ----

// Coordinates in the desktop space list_windows reports.
struct SetWindowFrameInput {
  // Published as positive, but 0 still reads, so the tool has to refuse a zero `pid` or
  // `window_id` itself.
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  // Plain numbers, so a negative edge is allowed, as for a window on a display left of the primary
  // one.
  double x = 0;
  double y = 0;
  // Published as positive only. The reader checks no bounds, so zero or a negative size can reach
  // the tool.
  double width = 0;
  double height = 0;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "SetWindowFrameInput";
  static constexpr auto json_rules = kClosedRules;
  using S = SetWindowFrameInput;
  // The window is named by `pid` and `window_id` directly; a `target` or `scope` sent here is an
  // unknown key and is refused.
  static constexpr auto json_fields = std::tuple{
      required("pid", &S::pid)
          .with_schema(&positive_integer_schema)
          .describe("Process ID that owns the window."),
      required("window_id", &S::window_id)
          .with_schema(&positive_integer_schema)
          .describe("Window ID from list_windows."),
      required("x", &S::x)
          .with_schema(&number_schema)
          .describe("New left edge in the desktop coordinate space reported by list_windows."),
      required("y", &S::y)
          .with_schema(&number_schema)
          .describe("New top edge in the desktop coordinate space reported by list_windows."),
      required("width", &S::width)
          .with_schema(&positive_number_schema)
          .describe("New width, in the same units as list_windows bounds."),
      required("height", &S::height)
          .with_schema(&positive_number_schema)
          .describe("New height, in the same units as list_windows bounds."),
      optional("session", &S::session).with_schema(&string_schema).describe(kSessionDescription)};
  friend bool operator==(const S&, const S&) = default;
};

// Absent `delivery_mode` means background.
struct InvokeMenuInput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  // Each label is looked up among the immediate children of the one before, so ["File","Save
  // As..."] names an item directly in the File menu and no deeper one.
  std::vector<std::string> path;
  // The read does not fill in the default, so the tool must treat absent as background. In the
  // click input the same setting is required.
  std::optional<InputDeliveryMode> delivery_mode;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "InvokeMenuInput";
  // The escape in the last line becomes the ellipsis character itself in the text, and the line
  // breaks are part of it too.
  static constexpr std::string_view json_description =
      "Exact, immediate-child application menu path to resolve and invoke through\n"
      "the operating system's accessibility API. Path labels are matched after\n"
      "trimming surrounding whitespace and otherwise remain case-sensitive. On\n"
      "macOS, three periods in a label also match the ellipsis character that\n"
      "native menu titles use (`Save As...` finds `Save As\u2026`).";
  static constexpr auto json_rules = kClosedRules;
  using S = InvokeMenuInput;
  // The limits on the path come from `menu_path_schema`; the description repeats the 1 to 16, so
  // both need changing together.
  static constexpr auto json_fields = std::tuple{
      required("pid", &S::pid)
          .with_schema(&positive_integer_schema)
          .describe("Process ID of the application that owns the menu."),
      required("window_id", &S::window_id)
          .with_schema(&positive_integer_schema)
          .describe("Window ID from list_windows whose menu is invoked."),
      required("path", &S::path)
          .with_schema(&menu_path_schema)
          .describe("Menu labels from the top-level menu to the item, e.g. `[\"File\", \"Save "
                    "As...\"]`\n(1 to 16 labels)."),
      optional("delivery_mode", &S::delivery_mode)
          .with_schema(&input_delivery_mode_schema)
          .describe("`background` (default) never takes the user's keyboard or pointer and "
                    "refuses with\n`background_unavailable` when the item can only be reached by "
                    "opening a menu. `foreground`\nis the explicit escalation that may activate "
                    "the window and open menus. Linux honors it;\nmacOS and Windows accept it and "
                    "keep their existing menu behavior."),
      optional("session", &S::session).with_schema(&string_schema).describe(kSessionDescription)};
  friend bool operator==(const S&, const S&) = default;
};

struct GetDesktopStateInput {
  std::optional<std::string> session;
  std::optional<std::string> screenshot_out_file;
  // With a cap of 1280, a 2560 by 1440 capture comes back as 1280 by 720, and the point 100, 50
  // taken from it stands for 200, 100 on the desktop.
  std::optional<std::uint32_t> max_image_dimension;  // 0 is no cap, as absent is

  static constexpr std::string_view json_name = "GetDesktopStateInput";
  static constexpr auto json_rules = kClosedRules;
  using S = GetDesktopStateInput;
  static constexpr auto json_fields = std::tuple{
      optional("session", &S::session).with_schema(&string_schema).describe(kSessionDescription),
      optional("screenshot_out_file", &S::screenshot_out_file)
          .with_schema(&string_schema)
          .describe("Write the PNG here instead of returning base64."),
      optional("max_image_dimension", &S::max_image_dimension)
          .with_schema(&nonnegative_integer_schema)
          .describe("Optional long-edge cap for the returned PNG, in pixels. Omitted or 0\n"
                    "returns the full-size capture. When the cap downsizes the image,\n"
                    "desktop-scope x/y taken from it are mapped back automatically.")};
  friend bool operator==(const S&, const S&) = default;
};

// An empty object reads, since `session` is optional; any other key is refused unless it begins
// with "_" at the top level and was dropped before the read.
struct GetCursorPositionInput {
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "GetCursorPositionInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields =
      std::tuple{optional("session", &GetCursorPositionInput::session)
                     .with_schema(&string_schema)
                     .describe(kSessionDescription)};
  friend bool operator==(const GetCursorPositionInput&, const GetCursorPositionInput&) = default;
};

// Has the same single field as the cursor position input, but is a type of its own so that its
// document carries its own name.
struct GetScreenSizeInput {
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "GetScreenSizeInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{optional("session", &GetScreenSizeInput::session)
                                                     .with_schema(&string_schema)
                                                     .describe(kSessionDescription)};
  friend bool operator==(const GetScreenSizeInput&, const GetScreenSizeInput&) = default;
};

// ---- published documents ----

boost::json::value move_cursor_input_schema();
// The click tool reads through another record, so a change to that one has to be carried over to
// `ClickInput` by hand, or this document will promise something else.
boost::json::value click_input_schema();
boost::json::value drag_input_schema();
boost::json::value scroll_input_schema();
boost::json::value type_text_input_schema();
boost::json::value press_key_input_schema();
// The two-key minimum in this document matches what `read_hotkey_keys` enforces.
boost::json::value hotkey_input_schema();
boost::json::value set_window_frame_input_schema();
boost::json::value invoke_menu_input_schema();
boost::json::value get_desktop_state_input_schema();
boost::json::value get_cursor_position_input_schema();
boost::json::value get_screen_size_input_schema();

}  // namespace quv::contract
