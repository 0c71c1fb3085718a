#include <boost/json/object.hpp>

#include <string>

#include "driver/contract/conventions.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/tools/get_window_state.hpp"

namespace quv::tools {

namespace {

constexpr std::string_view kDescription =
    "Walk a running app's UIA tree and return it ONCE, as compact Markdown by default "
    "(`tree_format:\"markdown\"`). Every actionable element is tagged `[N]` (its element_index); its element_token "
    "is `<snapshot_id>:N`, with the snapshot_id printed in the response header and returned in the structured "
    "content. `tree_format:\"elements\"` returns explicit `element_token`, `frame`, `parent_index`, `value` and "
    "`actions` per row instead; `\"both\"` returns the two and is about twice the size. `Edit` elements carry "
    "`is_password` (`true` for a password field), and the Markdown row marks a password field with `password`.\n\n"
    "SIZE: reads are bounded by default (`max_elements` 250). A cut tree says `Tree truncated at max_elements=…` "
    "and sets `truncated: true`. `_note` appears only with `verbose:true`. `full_output:true` restores both "
    "representations, all metadata and the platform's own walk limits (at most 5 000 elements, depth at most 25).\n\n"
    "DIFF READS: `since: <snapshot_id>` returns only the rows that changed: `+` added, `~` changed and `-` removed, "
    "or `no change since …`. Unlisted rows keep their `[N]` unless a `reindexed:` line says otherwise. The response "
    "carries a NEW snapshot_id; use it for every element_token. An unknown, expired, other-window or differently "
    "scoped `since` falls back to a full read, and `since_status` says why. The focused element is not reported on "
    "Windows yet.\n\n"
    "INVARIANT: call `get_window_state` once per turn per (pid, window_id) before any element action against that "
    "window. The session's next snapshot of the same (pid, window_id) replaces this one, stales its element tokens "
    "and lists the replaced ids in `invalidated_snapshot_ids`. A screenshot-only read (include_accessibility_tree:"
    "false) keeps the current snapshot's rows and tokens valid, and `display_only:true` also leaves its pixel frame "
    "alone.\n\n"
    "The walked tree is the window's own (HWND-scoped) tree, and the screenshot and bounds come from the same "
    "`window_id`: the driver never picks a window implicitly. `window_id` MUST belong to `pid`; the call returns "
    "`isError: true` otherwise. The driver does not auto-fall-back to a different window.\n\n"
    "QUERY: `query` is a case-insensitive substring (`a|b` matches either). It projects the tree to the matching "
    "rows plus their ancestor chain, or to a `0 of N elements match` line; indices are preserved. "
    "`total_element_count` reports the unprojected walk and `returned_element_count` the projection; "
    "`elements_complete` is unaffected by the projection.\n\n"
    "The tool always returns both the element tree and a screenshot: ground on both and cross-check them, since the "
    "tree lies on some surfaces. Choose the modality at action time: an element ax action (element_token \xE2\x86\x92 "
    "accessibility rung) or an element px action (x,y \xE2\x86\x92 pixel rung off this screenshot). capture_mode is "
    "deprecated and ignored.\n\n"
    "The mirror image: `include_accessibility_tree:false` returns just the screenshot plus window metadata "
    "(window_bounds, app_name, window_title), the capture-only path for a live preview. Both flags false is an "
    "error. `max_image_dimension` overrides the configured long-edge limit for this call (0 means native "
    "resolution); the legacy `max_dimension` remains a cap on the configured limit.\n\n"
    "The walk fetches all element properties through a UI Automation cache request in a single call (a Chrome tree "
    "of about 5000 elements returns in about 2 to 3 s instead of timing out at 4 s with per-property calls). "
    "`max_elements` / `max_depth` bound the walk for large trees (Electron and large web apps produce over 10k "
    "elements); Markdown and structured elements are truncated identically. `elements_complete` is false when a "
    "bound skips a node or subtree; ending exactly at a bound remains complete.\n\n"
    "CHROMIUM COVERAGE: a browser-owned permission bubble can be drawn outside the requested native window, so "
    "Chromium-family snapshots describe this limit in `structuredContent.capture_coverage`. After a verified "
    "ineffective window action, take a fresh get_desktop_state snapshot, act in desktop scope if needed, and verify "
    "with another fresh desktop snapshot. Page JavaScript dialogs stay with browser_dialog.\n\n"
    "Windows requires no special permissions.";

// The names the enumerated members take, for the schema.
enum class CaptureModeName : std::uint8_t { ax, vision };
constexpr auto json_enum(CaptureModeName) { return contract::contract_enum<CaptureModeName, 2>({"ax", "vision"}); }
enum class TreeFormatName : std::uint8_t { markdown, elements, both };
constexpr auto json_enum(TreeFormatName) {
  return contract::contract_enum<TreeFormatName, 3>({"markdown", "elements", "both"});
}

constexpr std::int64_t kDefaultTimeoutMs = 1000;
constexpr std::int64_t kMinTimeoutMs = 100;
constexpr std::int64_t kMaxTimeoutMs = 120000;

std::string timeout_text() {
  return "Wall-clock budget in milliseconds for the accessibility-tree walk (default " +
         std::to_string(kDefaultTimeoutMs) + ", min " + std::to_string(kMinTimeoutMs) + ", max " +
         std::to_string(kMaxTimeoutMs) +
         "). Bounds the WHOLE walk. When the budget is spent the partial tree is returned, flagged with `truncated`, "
         "`truncation_reason`, `nodes_visited`, `nodes_pending` and `elements_complete: false`; retry with a larger "
         "value (e.g. 5000) or narrow with `query` / `max_depth`.";
}

template <std::int64_t Min>
boost::json::object at_least() {
  return contract::bounded_integer_schema(Min, std::nullopt);
}

// The input's table, for its schema; the tool reads the members with its own
// texts.
struct GetWindowStateInput {
  std::optional<std::string> session;
  std::int64_t pid = 0, window_id = 0;
  std::optional<CaptureModeName> capture_mode;
  std::optional<bool> include_accessibility_tree, include_screenshot;
  std::optional<std::string> screenshot_out_file, query;
  std::optional<std::int64_t> max_elements, max_depth;
  std::int64_t timeout_ms = kDefaultTimeoutMs;
  std::optional<std::int64_t> max_image_dimension, max_dimension;
  std::optional<TreeFormatName> tree_format;
  std::optional<std::string> since;
  std::optional<bool> verbose, full_output, display_only;
  static constexpr std::string_view json_name = "GetWindowStateInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = GetWindowStateInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("session", &S::session).with_schema(&engine::session_property_schema),
      contract::required("pid", &S::pid).with_schema(&contract::integer_schema).describe("Process ID from `list_apps`."),
      contract::required("window_id", &S::window_id)
          .with_schema(&contract::integer_schema)
          .describe("HWND of the target window. Must belong to `pid`. Enumerate via `list_windows` or read from "
                    "`launch_app`'s `windows` array."),
      contract::optional("capture_mode", &S::capture_mode)
          .describe("DEPRECATED and ignored. The tool always returns both the element tree and a screenshot; "
                    "choose the modality at action time instead, by addressing an element (element_token, the "
                    "accessibility rung) or a pixel (x,y off the screenshot, the pixel rung). Any value, including "
                    "the old \"som\"/\"screenshot\" aliases, is accepted and has no effect."),
      contract::optional("include_accessibility_tree", &S::include_accessibility_tree)
          .describe("Default true \xE2\x80\x94 walk the UIA tree and return it (per `tree_format`) alongside the "
                    "screenshot. Set false to skip the walk and return only the screenshot with window metadata "
                    "(window_bounds, app_name, window_title): the capture-only path for a live preview that keeps "
                    "the current snapshot's element tokens. Setting both this and include_screenshot to false is an "
                    "error."),
      contract::optional("include_screenshot", &S::include_screenshot)
          .describe("Default true \xE2\x80\x94 returns a grounding screenshot alongside the tree. Set false to skip "
                    "the grab and return tree only (the cheap path for re-indexing before an element ax action)."),
      contract::optional("screenshot_out_file", &S::screenshot_out_file)
          .describe("When set, write the PNG to this file path instead of embedding base64 in the response. The "
                    "structured output will contain `screenshot_file_path` instead."),
      contract::optional("query", &S::query)
          .describe("Optional case-insensitive substring; `a|b` matches either. Projects both `tree_markdown` and "
                    "the structured elements to the matching rows plus their ancestors, with indices unchanged. "
                    "`total_element_count` and `returned_element_count` tell how far the projection cut; "
                    "`elements_complete` still describes the unprojected walk. A query without matches says \"0 of "
                    "N elements match\"."),
      contract::optional("max_elements", &S::max_elements)
          .with_schema(&at_least<1>)
          .describe("Cap on the total number of UIA nodes walked. Truncates depth-first; markdown and structured "
                    "elements truncate together. Default 250 (5 000 with full_output:true); the response states "
                    "when the tree was cut. Raise it to read further into a large window."),
      contract::optional("max_depth", &S::max_depth)
          .with_schema(&at_least<1>)
          .describe("Cap on the UIA-tree walk depth. Nodes whose rendered indent would exceed this are omitted. "
                    "Omit for the default (25). Lower for deep menu / Electron trees."),
      velmoran::json::defaulted("timeout_ms", &S::timeout_ms, +[] { return kDefaultTimeoutMs; })
          .with_schema(+[] { return contract::bounded_integer_schema(kMinTimeoutMs, kMaxTimeoutMs); })
          .describe_with(&timeout_text),
      contract::optional("max_image_dimension", &S::max_image_dimension)
          .with_schema(&at_least<0>)
          .describe("Per-call long-edge limit for the returned screenshot, in pixels (aspect ratio preserved). "
                    "Explicit values override configured behavior; 0 returns native resolution. Omit to preserve "
                    "the configured default."),
      contract::optional("max_dimension", &S::max_dimension)
          .with_schema(&at_least<1>)
          .describe("Legacy optional cap on the returned screenshot's long edge, in pixels (aspect ratio "
                    "preserved). Applied on top of the configured max_image_dimension ceiling when "
                    "max_image_dimension is omitted; the tighter wins."),
      contract::optional("tree_format", &S::tree_format)
          .describe("Which tree representation to return. \"markdown\" (default): the compact `tree_markdown` "
                    "only; its rows `[N]` are addressed as `<snapshot_id>:N`. \"elements\": the structured "
                    "`elements` array only, plus `observations` \xE2\x80\x94 display-only rows with role, label, "
                    "value and frame but no element_token, for reading and verify_state only. \"both\": the two "
                    "together, roughly doubling the size of the response."),
      contract::optional("since", &S::since)
          .describe("A `snapshot_id` from an earlier get_window_state of the same window, or \"latest\" for this "
                    "window's most recent read with the same query/max_elements/max_depth. The response then lists "
                    "only `+` added, `~` changed and `-` removed rows (or `no change since \xE2\x80\xA6`); "
                    "unlisted rows keep their `[N]` unless a `reindexed:` line says otherwise. The response carries "
                    "a NEW snapshot_id: use it for every element_token. An unknown, expired, other-window or "
                    "differently scoped `since` falls back to a full read and `since_status` says why. Every tree "
                    "read returns the window's `ui_tree_revision`, which stays the same while reads of the same "
                    "view see the same rows and grows when they change. Pass it as `ui_tree_revision` on an action "
                    "and the action refuses with `stale_revision`, before any input, when a later read saw the tree "
                    "change."),
      contract::optional("verbose", &S::verbose)
          .describe("Default false. Set true to include the `_note` string and the full `background_input` "
                    "capability report (macOS), which are omitted by default to save context."),
      contract::optional("full_output", &S::full_output)
          .describe("Default false. Set true to restore the previous full response: both `elements` and "
                    "`tree_markdown`, all metadata, and the platform's own walk limits unless max_elements / "
                    "max_depth are passed. Does not combine with `since`."),
      contract::optional("display_only", &S::display_only)
          .describe("Default false. With include_accessibility_tree:false, returns pixels for display without "
                    "registering an action capture or replacing the agent snapshot. The image cannot ground input "
                    "actions.")};
};

}  // namespace

const engine::ToolDescriptor& get_window_state_descriptor() {
  static const engine::ToolDescriptor kDescriptor{
      "get_window_state", std::string(kDescription),
      contract::input_schema_for<GetWindowStateInput>(false, contract::EmptyRequired::listed,
                                                      contract::Inner::as_declared),
      contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = false, .open_world = false}};
  return kDescriptor;
}

const engine::ToolDescriptor& GetWindowStateTool::descriptor() const { return get_window_state_descriptor(); }

}  // namespace quv::tools
