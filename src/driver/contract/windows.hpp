/*
 * Pairs plain structs with constexpr tables that tie a JSON key to a struct member and mark it
 * required or optional. The same table serves both directions: reading a result tree back into the
 * struct and generating the published schema, so a member missing from its table is unknown to
 * both. Result records use kRecordRules, with one variation for element rows, and request records
 * use kClosedRules. Rules that compare several fields cannot be put in a table; for a window state
 * they live in check_window_state_invariants, which runs after the tree has been read.
 */
#pragma once

// The window and app records of the tool contract: what `get_window_state`,
// `list_windows` and `list_apps` return and take, their output checks, and
// their published JSON Schemas.
//
// The tools build their results as JSON value trees key by key; these
// records read such a tree back (read_tree) wherever the typed form is
// needed, and their field tables generate the published schemas.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

// ---- schema fragments of the window requests ----

boost::json::object pid_schema();          // 1 to 4294967295
boost::json::object timeout_ms_schema();   // 100 to 120000
boost::json::object tree_format_schema();  // "markdown", "elements", "both"

// ---- elements and rows of a window state ----

struct ElementFrame {
  // The four numbers are required together, so a row has either a complete frame or none. The
  // window state invariants do not look at frames, so a zero or negative size is not refused
  // there.
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  static constexpr std::string_view json_name = "ElementFrame";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields =
      std::tuple{required("x", &ElementFrame::x), required("y", &ElementFrame::y),
                 required("w", &ElementFrame::w), required("h", &ElementFrame::h)};
  // The defaulted comparison is exact on doubles: 0.1 + 0.2 differs from 0.3, and a NaN makes a
  // frame unequal even to itself.
  friend bool operator==(const ElementFrame&, const ElementFrame&) = default;
};

// A pair of a readable label and the string that triggers the action. Both are required: the name
// alone could be shown but not sent to `click`, and the envelope alone could not be presented
// sensibly.
struct ElementCustomAction {
  std::string name;
  std::string raw;  // the exact action envelope `click` accepts for it
  static constexpr std::string_view json_name = "ElementCustomAction";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{required("name", &ElementCustomAction::name),
                                                 required("raw", &ElementCustomAction::raw)};
  friend bool operator==(const ElementCustomAction&, const ElementCustomAction&) = default;
};

// An actionable row of a window's accessibility walk. Its array form must
// give all eighteen values.
struct WindowElement {
  // The row's number within one snapshot. It also forms the tail of element_token, so row 7 of
  // snapshot `abc` has the token `abc:7`; the two must agree when a row is built.
  std::uint64_t element_index = 0;
  std::string role;
  std::uint32_t depth = 0;
  std::optional<std::string> element_token;  // "<snapshot_id>:<element_index>"
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<std::string> value_description;
  // The optional flags have three states. An absent value means the state was not reported, so do
  // not fold it into false with value_or(false) where the difference matters.
  std::optional<bool> enabled;
  std::optional<bool> selected;
  std::optional<bool> is_password;
  std::optional<bool> in_web_content;
  // An absent list and an empty list are different values here, and operator== tells them apart.
  std::optional<std::vector<std::string>> actions;
  std::optional<std::vector<ElementCustomAction>> custom_actions;
  // Refers to a row that is itself listed, so intermediate nodes left out of `elements` are
  // skipped. The distance in `depth` between a row and its parent can therefore be more than one.
  std::optional<std::uint64_t> parent_index;  // nearest listed ancestor
  std::optional<ElementFrame> frame;
  // The two limits are separate optionals, so one may be present without the other; test each
  // before using it.
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::string> url;

  static constexpr std::string_view json_name = "WindowElement";
  // The lambda copies the shared rules and changes one flag at compile time, so the other records
  // that use kRecordRules keep their own behaviour.
  static constexpr auto json_rules = [] {
    auto r = kRecordRules;
    r.whole_array = true;
    return r;
  }();
  // The entries follow the members one for one and in the same order. A new member needs an entry
  // here too, and the count of eighteen given above the struct changes with it. The texts passed
  // to describe are read by callers of the tool, so they must stay true on each platform they
  // name.
  static constexpr auto json_fields = std::tuple{
      required("element_index", &WindowElement::element_index),
      required("role", &WindowElement::role),
      required("depth", &WindowElement::depth),
      optional("element_token", &WindowElement::element_token),
      optional("label", &WindowElement::label),
      optional("value", &WindowElement::value),
      optional("value_description", &WindowElement::value_description),
      optional("enabled", &WindowElement::enabled),
      optional("selected", &WindowElement::selected),
      optional("is_password", &WindowElement::is_password)
          .describe("Whether the element is a password field. Windows reports it from UIA\n"
                    "`IsPassword`: `false` only on `Edit` controls, absent when unknown."),
      optional("in_web_content", &WindowElement::in_web_content),
      optional("actions", &WindowElement::actions),
      optional("custom_actions", &WindowElement::custom_actions)
          .describe("macOS only: application-defined actions, with a readable name and the\n"
                    "exact action envelope accepted by `click`. Windows and Linux omit this."),
      optional("parent_index", &WindowElement::parent_index),
      optional("frame", &WindowElement::frame),
      optional("min", &WindowElement::min),
      optional("max", &WindowElement::max),
      optional("url", &WindowElement::url)
          .describe("macOS only: a link's navigation target, from `AXURL`. Windows and\n"
                    "Linux omit this.")};
  friend bool operator==(const WindowElement&, const WindowElement&) = default;
};

// A display-only row of the same walk: no index, no token, no action.
struct WindowObservation {
  // Role and depth are the required part, as in WindowElement, but there is no index to address
  // the row by. Keep it that way: code that wants to act on a row has to go through `elements`.
  std::string role;
  std::uint32_t depth = 0;
  std::optional<std::string> label;
  std::optional<std::string> value;  // exactly as reported, invisible marks included
  std::optional<ElementFrame> frame;
  // Points into the other list: the value refers to an entry of `elements`, not to another
  // observation. Resolving it needs both lists of the same window state.
  std::optional<std::uint64_t> parent_index;
  std::optional<bool> in_web_content;

  static constexpr std::string_view json_name = "WindowObservation";
  // Text for the type as a whole; the other records here describe single fields at most. It
  // promises that the row has no index or token, so adding such a field below would make it false.
  static constexpr std::string_view json_description =
      "A readable native row with no action handle: static text, a label, a\n"
      "read-only value. It comes from the same walk as `elements`, carries no\n"
      "`element_index` or `element_token`, and no action tool accepts it.\n"
      "`parent_index` names the nearest addressable ancestor in `elements`.";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      required("role", &WindowObservation::role),
      required("depth", &WindowObservation::depth),
      optional("label", &WindowObservation::label),
      optional("value", &WindowObservation::value),
      optional("frame", &WindowObservation::frame),
      optional("parent_index", &WindowObservation::parent_index),
      optional("in_web_content", &WindowObservation::in_web_content)};
  friend bool operator==(const WindowObservation&, const WindowObservation&) = default;
};

// A window's rectangle in desktop coordinates; any numbers, no rule.
struct WindowBounds {
  // The keys are `width` and `height`, whereas ElementFrame uses `w` and `h`. The two records hold
  // similar data but one cannot be read from the other's JSON.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr std::string_view json_name = "WindowBounds";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields =
      std::tuple{required("x", &WindowBounds::x), required("y", &WindowBounds::y),
                 required("width", &WindowBounds::width), required("height", &WindowBounds::height)};
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// ---- get_window_state ----

// The structured result of one read of one window.
struct WindowStateOutput {
  // The two identifiers are the required part of a state, so a tree with just `pid` and
  // `window_id` can be read and also satisfies the invariants. Code that uses any other field has
  // to test for its presence first.
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  // Names this read for later calls: it can be sent back as `since`, and it is the first part of
  // an element_token.
  std::optional<std::string> snapshot_id;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> tree_markdown;
  // An empty list is not the same as an absent one. When returned_element_count is also present it
  // must equal this list's size; without the list that comparison is skipped, so a response with
  // markdown alone can still report a count.
  std::optional<std::vector<WindowElement>> elements;
  std::optional<std::vector<WindowObservation>> observations;
  std::optional<bool> observations_truncated;
  std::optional<std::uint64_t> element_count;
  // Upper limit for returned_element_count when both are given. A total of 500 with 120 returned
  // and 120 rows in `elements` passes; a total of 100 with 120 returned fails.
  std::optional<std::uint64_t> total_element_count;
  std::optional<std::uint64_t> returned_element_count;
  // Takes no part in the invariants, and neither does element_count; a disagreement between these
  // and the other counts is not reported.
  std::optional<std::uint64_t> filtered_element_count;
  std::optional<bool> elements_complete;
  // The flag and its reason are independent optionals, and no check ties them together. The same
  // holds for `truncated` with its reason and hint, so handle a flag that arrives without a text.
  std::optional<bool> degraded;
  std::optional<std::string> degraded_reason;
  std::optional<bool> truncated;
  std::optional<std::string> truncation_reason;
  std::optional<std::string> truncation_hint;
  std::optional<std::string> tree_format;
  // Three fields describe a diff read: this one repeats the request, since_status gives the
  // outcome, and tree_diff carries the changed rows. Look at the status before the diff, because a
  // status such as `unknown_snapshot` means a full read was returned instead.
  std::optional<std::string> since;
  std::optional<std::string> since_status;
  std::optional<std::string> tree_diff;
  // Width and height must be both absent or both present and above zero. Set them together, or the
  // whole window state fails its output check.
  std::optional<std::uint32_t> screenshot_width;
  std::optional<std::uint32_t> screenshot_height;
  // Checked by itself: it must be finite and positive when present, whether or not the dimensions
  // are there.
  std::optional<double> screenshot_scale;
  std::optional<std::string> screenshot_mime_type;
  std::optional<std::string> screenshot_file_path;
  std::optional<bool> screenshot_frame_valid;
  std::optional<WindowBounds> window_bounds;

  static constexpr std::string_view json_name = "WindowStateOutput";
  static constexpr auto json_rules = kRecordRules;
  using S = WindowStateOutput;
  // Fields without a describe or with_schema call get their schema from the member's type alone.
  // That is why the output's `tree_format` is a plain string here, while the request limits it to
  // three words.
  static constexpr auto json_fields = std::tuple{
      required("pid", &S::pid),
      required("window_id", &S::window_id),
      optional("snapshot_id", &S::snapshot_id),
      optional("app_name", &S::app_name),
      optional("window_title", &S::window_title),
      optional("tree_markdown", &S::tree_markdown),
      optional("elements", &S::elements),
      optional("observations", &S::observations)
          .describe("Display-only rows of the same walk. Absent means the platform did not\n"
                    "observe them, never that the window has none."),
      optional("observations_truncated", &S::observations_truncated)
          .describe("True when `observations` stopped at its row cap."),
      optional("element_count", &S::element_count),
      optional("total_element_count", &S::total_element_count),
      optional("returned_element_count", &S::returned_element_count),
      optional("filtered_element_count", &S::filtered_element_count),
      optional("elements_complete", &S::elements_complete),
      optional("degraded", &S::degraded),
      optional("degraded_reason", &S::degraded_reason),
      optional("truncated", &S::truncated),
      optional("truncation_reason", &S::truncation_reason),
      optional("truncation_hint", &S::truncation_hint)
          .describe("Plain-language line saying the tree was cut at `max_elements` and how\n"
                    "to read more."),
      optional("tree_format", &S::tree_format)
          .describe("Which representation this response carries."),
      optional("since", &S::since)
          .describe("The `since` snapshot_id the caller asked to diff against."),
      optional("since_status", &S::since_status)
          .describe("`diff`, `no_change`, or the reason a full read was returned instead\n"
                    "(`unknown_snapshot`, `other_window`, `view_changed`, `too_much_changed`,\n"
                    "`diff_too_large`, `no_snapshot`)."),
      optional("tree_diff", &S::tree_diff)
          .describe("Added/changed/removed rows against `since`, one per line."),
      optional("screenshot_width", &S::screenshot_width),
      optional("screenshot_height", &S::screenshot_height),
      optional("screenshot_scale", &S::screenshot_scale),
      optional("screenshot_mime_type", &S::screenshot_mime_type),
      optional("screenshot_file_path", &S::screenshot_file_path),
      optional("screenshot_frame_valid", &S::screenshot_frame_valid),
      optional("window_bounds", &S::window_bounds)};
  // Compares nested rows as well, in order: the same elements in a different sequence make two
  // states unequal.
  friend bool operator==(const WindowStateOutput&, const WindowStateOutput&) = default;
};

// The rules a read window state must keep: nothing, or the first broken one.
std::optional<std::string> check_window_state_invariants(const WindowStateOutput& state);

// The output check of `get_window_state`: the reader's text, else the
// invariants'.
std::optional<std::string> validate_window_state_output(const boost::json::value& output);

// The request of `get_window_state`. Only its schema is used: the tool reads
// its arguments by key and applies its own defaults.
struct GetWindowStateInput {
  // The member types say little about the accepted range; the fragments in the table below do. For
  // example, pid is a 32-bit unsigned integer, but pid_schema starts at 1, so 0 is outside the
  // published range.
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> session;
  std::optional<std::string> query;
  std::optional<bool> include_accessibility_tree;
  std::optional<bool> include_screenshot;
  std::optional<std::string> screenshot_out_file;
  std::optional<std::uint32_t> max_elements;
  std::optional<std::uint32_t> max_depth;
  std::optional<std::uint32_t> max_dimension;
  // Zero has a meaning here, unlike in max_dimension, max_elements and max_depth, whose schemas
  // demand a positive number. Absent and zero also differ: absent keeps the configured limit, zero
  // asks for native resolution.
  std::optional<std::uint32_t> max_image_dimension;
  // The default of 1000 appears just as words in the description, not as a member value. If the
  // tool's own default changes, that text has to change with it.
  std::optional<std::uint32_t> timeout_ms;
  std::optional<std::string> tree_format;
  std::optional<std::string> since;
  std::optional<bool> verbose;
  std::optional<bool> full_output;

  static constexpr std::string_view json_name = "GetWindowStateInput";
  static constexpr auto json_rules = kClosedRules;
  using S = GetWindowStateInput;
  // with_schema takes the address of a function, not a built object. An address is a compile-time
  // constant, so the table can stay constexpr although the fragment functions build JSON objects
  // at run time.
  static constexpr auto json_fields = std::tuple{
      required("pid", &S::pid).with_schema(&pid_schema),
      required("window_id", &S::window_id).with_schema(&positive_integer_schema),
      optional("session", &S::session).with_schema(&string_schema),
      optional("query", &S::query).with_schema(&string_schema),
      optional("include_accessibility_tree", &S::include_accessibility_tree)
          .with_schema(&bool_schema),
      optional("include_screenshot", &S::include_screenshot).with_schema(&bool_schema),
      optional("screenshot_out_file", &S::screenshot_out_file).with_schema(&string_schema),
      optional("max_elements", &S::max_elements).with_schema(&positive_integer_schema),
      optional("max_depth", &S::max_depth).with_schema(&positive_integer_schema),
      optional("max_dimension", &S::max_dimension).with_schema(&positive_integer_schema),
      optional("max_image_dimension", &S::max_image_dimension)
          .with_schema(&nonnegative_integer_schema)
          .describe("Optional per-call long-edge ceiling. Zero requests native resolution;\n"
                    "omit it to preserve the configured session or global behavior."),
      optional("timeout_ms", &S::timeout_ms)
          .with_schema(&timeout_ms_schema)
          .describe("Wall-clock budget for the accessibility walk in milliseconds\n"
                    "(default 1000 on every platform). A walk that runs out returns a\n"
                    "partial tree flagged `truncated` rather than failing."),
      optional("tree_format", &S::tree_format)
          .with_schema(&tree_format_schema)
          .describe("Tree representation to return: `markdown` (default), `elements`, or\n"
                    "`both`."),
      optional("since", &S::since)
          .with_schema(&string_schema)
          .describe("Return only what changed since this earlier `snapshot_id`."),
      optional("verbose", &S::verbose)
          .with_schema(&bool_schema)
          .describe("Include `_note` and the full `background_input` report."),
      optional("full_output", &S::full_output)
          .with_schema(&bool_schema)
          .describe("Restore the previous full response (both representations, all\n"
                    "metadata, platform walk limits).")};
};

// ---- list_windows and list_apps ----

// `pid` and `z_index` must be present but may be null.
boost::json::object window_pid_schema();
// Declared ahead of WindowInfo because its field table takes the address of this function and of
// window_pid_schema.
boost::json::object z_index_schema();

// One row of the window list. Most of what varies by platform is optional, while `pid` and
// `z_index` are optionals in C++ but required keys in JSON: an unknown value is written as null,
// not left out.
struct WindowInfo {
  std::uint64_t window_id = 0;
  std::optional<std::uint32_t> pid;
  std::string app_name;
  std::string title;
  WindowBounds bounds;
  bool is_on_screen = false;
  // A window with 5 is in front of one with 2. An empty value means the order is unknown, so
  // sorting it as zero would invent a position for the window.
  std::optional<std::int64_t> z_index;  // higher is closer to the front
  std::optional<std::int32_t> layer;
  std::optional<bool> minimized;
  std::optional<std::uint64_t> current_space_id;
  std::optional<bool> on_current_space;
  // Absent and empty are distinct, as with the other optional lists, so an absent list does not
  // say that the window is on no space.
  std::optional<std::vector<std::uint64_t>> space_ids;

  static constexpr std::string_view json_name = "WindowInfo";
  static constexpr auto json_rules = kRecordRules;
  using S = WindowInfo;
  static constexpr auto json_fields = std::tuple{
      required("window_id", &S::window_id),
      required("pid", &S::pid).with_schema(&window_pid_schema),
      required("app_name", &S::app_name),
      required("title", &S::title),
      required("bounds", &S::bounds),
      required("is_on_screen", &S::is_on_screen),
      required("z_index", &S::z_index).with_schema(&z_index_schema),
      optional("layer", &S::layer),
      optional("minimized", &S::minimized),
      optional("current_space_id", &S::current_space_id),
      optional("on_current_space", &S::on_current_space),
      optional("space_ids", &S::space_ids)};
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One row of the app list. It covers apps that are not running, so check `running` before using
// the process id.
struct AppInfo {
  // Zero stands for no process here, where WindowInfo uses null. Do not pass it on to
  // `list_windows` or `get_window_state`: both publish pid_schema, which begins at 1.
  std::uint32_t pid = 0;  // 0 when the app does not run
  std::string name;
  bool running = false;
  bool active = false;  // the frontmost app
  std::optional<std::string> bundle_id;
  std::optional<std::string> launch_path;
  // Open text, not an enum, so code that branches on it needs a case for words it does not know.
  std::optional<std::string> kind;       // "desktop", "uwp", or another producer's word
  std::optional<std::string> last_used;  // RFC 3339, not checked here

  static constexpr std::string_view json_name = "AppInfo";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      required("pid", &AppInfo::pid),           required("name", &AppInfo::name),
      required("running", &AppInfo::running),   required("active", &AppInfo::active),
      optional("bundle_id", &AppInfo::bundle_id), optional("launch_path", &AppInfo::launch_path),
      optional("kind", &AppInfo::kind),         optional("last_used", &AppInfo::last_used)};
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// Wraps the rows in an object, which leaves room for values that concern the whole list. The key
// `windows` is part of the path that list_windows_output_schema patches, so renaming it means
// changing that path as well.
struct ListWindowsOutput {
  std::vector<WindowInfo> windows;
  std::optional<std::uint64_t> current_space_id;
  static constexpr std::string_view json_name = "ListWindowsOutput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields =
      std::tuple{required("windows", &ListWindowsOutput::windows),
                 optional("current_space_id", &ListWindowsOutput::current_space_id)};
  friend bool operator==(const ListWindowsOutput&, const ListWindowsOutput&) = default;
};

// Has one required key, so an empty app list is written as an empty array under `apps`, not by
// leaving the key out.
struct ListAppsOutput {
  std::vector<AppInfo> apps;
  static constexpr std::string_view json_name = "ListAppsOutput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{required("apps", &ListAppsOutput::apps)};
  friend bool operator==(const ListAppsOutput&, const ListAppsOutput&) = default;
};

// Both filters are optional, so a request with no keys fits the schema. A pid filter that is given
// must be an integer from 1 up; unlike the pid in a result row, its fragment does not admit null.
struct ListWindowsInput {
  std::optional<std::uint32_t> pid;
  std::optional<bool> on_screen_only;
  static constexpr std::string_view json_name = "ListWindowsInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields =
      std::tuple{optional("pid", &ListWindowsInput::pid).with_schema(&pid_schema),
                 optional("on_screen_only", &ListWindowsInput::on_screen_only)
                     .with_schema(&bool_schema)};
};

// The tool takes no arguments, but the record and its empty table are still needed:
// list_apps_input_schema generates its document from this type.
struct ListAppsInput {
  static constexpr std::string_view json_name = "ListAppsInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{};
};

// Returns nothing when the tree can be read as the record, else the reader's message. No
// cross-field stage follows, unlike for a window state.
std::optional<std::string> validate_list_windows_output(const boost::json::value& output);
std::optional<std::string> validate_list_apps_output(const boost::json::value& output);

// ---- published documents ----

// Whether a document names its meta-schema in "$schema". The tool
// catalogue's documents do not; the record schemas published with the
// window state and its request do.
enum class MetaSchema : bool { omitted, named };

// The default leaves the meta-schema out, as the tool catalogue expects; pass MetaSchema::named to
// publish the record as a document of its own.
boost::json::value get_window_state_input_schema(MetaSchema meta = MetaSchema::omitted);
boost::json::value window_state_output_schema(MetaSchema meta = MetaSchema::omitted);
boost::json::value list_windows_input_schema();
// Its `z_index` description differs from the one in z_index_schema, because the function
// overwrites that text after generating the schema. A change of wording in the fragment does not
// show up in this document.
boost::json::value list_windows_output_schema();
boost::json::value list_apps_input_schema();
boost::json::value list_apps_output_schema();

}  // namespace quv::contract
