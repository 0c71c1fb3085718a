/*
 * Answers a snapshot request on a bound tab and, for hooks, proves which origin that tab is
 * showing. The snapshot call checks its arguments first, then reads the page in one of two formats
 * and builds two answers from the same read: structured JSON and a text summary. The builders at
 * the top shape the JSON; the coroutine merges their fields into a common head and adds the
 * screenshot last. The hook path is separate: one coroutine opens the tab and reads its live
 * address, and the other turns that proof into JSON. Browser errors become refusals on the first
 * path and tool errors on the second.
 */
#include "driver/browser/page_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "driver/authorization/origin.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/dom_document.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/validation.hpp"
#include "driver/browser/viewport.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

namespace {

// Goes out both as the structured `hint` and as a line of the text, so a client that reads only
// one of them still learns why the outline is empty.
constexpr std::string_view kNotRenderedHint =
    "this tab has not been rendered yet (it is in the background); its outline is empty until the browser shows it";

// Null means the key is absent or the arguments are no object. A key that holds JSON null yields a
// non-null pointer, so callers can tell the two apart. The pointer looks into `arguments` and
// lives no longer than it.
const value* member(const value& arguments, std::string_view key) {
  return arguments.is_object() ? arguments.get_object().if_contains(key) : nullptr;
}

using input::string_arg;

array action_names(const std::vector<SemanticAction>& actions) {
  array out;
  for (auto a : actions) out.emplace_back(semantic_action_value(a));
  return out;
}

// A node without a name or value gets no such key here, so a reader can tell "no value" from an
// empty one. dom_refs_result differs: it writes a missing name as an empty string.
array ref_entries(const std::vector<SemanticRefEntry>& entries) {
  array out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    object o{{"ref", e.ref}, {"role", e.node.role}};
    if (e.node.name) o["name"] = *e.node.name;
    if (e.node.value) o["value"] = *e.node.value;
    o["actions"] = action_names(e.node.actions);
    o["visibility"] = semantic_visibility_value(e.node.visibility);
    o["frame_kind"] = frame_kind_value(e.node.frame_kind);
    out.push_back(std::move(o));
  }
  return out;
}

// The `omitted` counts say why nodes were left out, one count for each cause. `continuation` is
// written even when there is none, as null, while `hint` appears only for a tab that was not
// rendered.
object semantic_result(const SemanticSnapshot& s) {
  object omitted{{"css_hidden", s.css_hidden},       {"offscreen", s.offscreen},
                 {"page_occluded", s.page_occluded}, {"no_layout", s.no_layout},
                 {"unknown", s.unknown},             {"budget", s.budget},
                 {"unprovable_frame", s.unprovable_frame}, {"not_rendered", s.not_rendered}};
  object out{{"format", "semantic_v2"},
             {"page", object{{"url", s.url}, {"title", s.title}}},
             {"outline", s.outline},
             {"refs", ref_entries(s.refs)},
             {"content_refs", ref_entries(s.content_refs)},
             {"oopif", s.oopif.to_json()},
             {"node_budget", 300},
             {"selected_nodes", s.selected_nodes},
             {"total_nodes", s.total_nodes},
             {"omitted", std::move(omitted)},
             {"complete", s.complete},
             {"continuation", s.continuation ? value(*s.continuation) : value(nullptr)}};
  if (s.not_rendered) out["hint"] = kNotRenderedHint;
  return out;
}

// A line for each out-of-process frame the read left out: the structured
// count says only how many.
void append_unread_frames(std::string& text, const std::vector<UnreadFrame>& frames) {
  for (const auto& frame : frames) text += "\n(cross-site frame " + frame.url + " was left out: " + frame.reason + ")";
}

object dom_refs_result(const DomRefSnapshot& s) {
  array refs;
  refs.reserve(s.refs.size());
  for (const auto& [id, ref] : s.refs) {
    object o{{"ref", id}, {"role", ref.role}, {"name", ref.name.value_or("")}, {"frame_kind", frame_kind_value(ref.frame_kind)}};
    refs.push_back(std::move(o));
  }
  return object{{"format", "dom_refs_v1"},
                {"page", object{{"url", s.document_url}}},
                {"refs", std::move(refs)},
                {"oopif", s.oopif.to_json()},
                {"node_budget", 300},
                {"truncated", s.truncated}};
}

}  // namespace

// A refusal is an ordinary ToolResult, with text and structured body built together from the one
// error, so callers can co_return it directly.
ToolResult browser_refusal_result(const BrowserError& error) {
  auto body = cdp::build_browser_refusal(error);
  ToolResult r = engine::text_tool_result(std::move(body.text));
  r.structured = std::move(body.structured);
  return r;
}

// Only presence counts: a target_id of null or of a wrong type still makes this a snapshot
// request, and browser_state_snapshot then judges the value.
bool is_snapshot_request(const value& arguments) { return member(arguments, "target_id") != nullptr; }

// `arguments` is taken by value so that it lives in the coroutine frame across every await.
// `engine` and `scope` are references, and the caller must keep them alive until the coroutine
// ends.
asio::awaitable<ToolResult> browser_state_snapshot(BrowserEngine& engine, const engine::CallScope& scope,
                                                   value arguments) {
  auto target_arg = input::get_string_arg(arguments, "target_id");
  if (!target_arg) co_return std::move(target_arg.error());
  auto tab_arg = input::get_string_arg(arguments, "tab_id");
  if (!tab_arg) co_return std::move(tab_arg.error());
  const std::string target_id = std::move(*target_arg);
  const std::string tab_id = std::move(*tab_arg);
  const auto session = session_scope(&scope);
  if (!session) co_return engine::tool_error_result(std::string(kSessionScopeSentence));
  const std::string format = string_arg(arguments, "format").value_or("semantic_v2");
  if (format != "semantic_v2" && format != "dom_refs_v1") {
    co_return engine::tool_error_result("format must be \"semantic_v2\" or \"dom_refs_v1\", got " +
                                        quoted_literal(format));
  }
  // An absent flag means false, but an explicit null is present and not a boolean, so it is
  // refused. The check stands before the page read, so a malformed call costs no browser work.
  const value* shot_flag = member(arguments, "include_screenshot");
  if (shot_flag && !shot_flag->is_bool()) co_return engine::tool_error_result("include_screenshot must be a boolean");
  const bool include_screenshot = shot_flag && shot_flag->get_bool();
  const auto mode = scope.authorization.mode;

  object structured{{"status", "ok"}, {"mode", "snapshot"}, {"target_id", target_id}, {"tab_id", tab_id}};
  std::string summary;
  if (format == "dom_refs_v1") {
    auto reading = read_dom_document(engine, *session, target_id, tab_id, mode);
    auto read = co_await std::move(reading);
    if (!read) co_return browser_refusal_result(read.error());
    // The builder's fields are moved over the common head, so a key named in both would take the
    // builder's value. `read` itself stays intact for the summary below.
    for (auto& [k, v] : dom_refs_result(*read)) structured[k] = std::move(v);
    summary = std::to_string(read->refs.size()) + " DOM ref(s) of " + read->document_url;
    // One line a ref, as the semantic outline leads its lines.
    for (const auto& [id, ref] : read->refs) {
      summary += "\n- [" + id + "] " + ref.role;
      if (ref.name && !ref.name->empty()) {
        // The name comes from the page and may hold line breaks. It is written as a JSON string
        // and then has its Unicode line breaks escaped, so that it stays on its own ref's line and
        // cannot look like a further entry.
        std::string name;
        velmoran::json::append_string(name, *ref.name);
        summary += ' ' + velmoran::text::escape_unicode_line_breaks(name);
      }
    }
    append_unread_frames(summary, read->unread_frames);
  } else {
    // scope_ref, query and continuation are read only for this format; the DOM-ref branch does not
    // look at them.
    SemanticRequest request{*session, target_id, tab_id, string_arg(arguments, "scope_ref"),
                            string_arg(arguments, "query"), string_arg(arguments, "continuation"), mode};
    auto reading = semantic_page_snapshot(engine, std::move(request));
    auto read = co_await std::move(reading);
    if (!read) co_return browser_refusal_result(read.error());
    for (auto& [k, v] : semantic_result(*read)) structured[k] = std::move(v);
    // Emptiness is judged on the plain outline, which is the one in the structured answer; the
    // text shows the variant that carries the refs.
    summary = read->outline.empty() ? std::string("(empty outline)") : read->outline_with_refs;
    append_unread_frames(summary, read->unread_frames);
    if (read->not_rendered) summary += "\n" + std::string(kNotRenderedHint);
    if (read->continuation) summary += "\n(more: continuation " + *read->continuation + ")";
  }
  ToolResult result = engine::text_tool_result(std::move(summary));
  // The screenshot is taken after the page read. If it fails, its refusal replaces the whole
  // answer, and the outline or refs already read are dropped.
  if (include_screenshot) {
    auto capturing = capture_tab_screenshot(engine, *session, target_id, tab_id, mode);
    auto shot = co_await std::move(capturing);
    if (!shot) co_return browser_refusal_result(shot.error());
    structured["screenshot"] = object{{"width", shot->width},
                                      {"height", shot->height},
                                      {"css_width", shot->css_width},
                                      {"css_height", shot->css_height}};
    result.content.push_back(engine::ContentItem{
        std::nullopt,
        object{{"type", "image"}, {"data", velmoran::text::base64_encode(shot->png)}, {"mimeType", "image/png"}}});
  }
  result.structured = std::move(structured);
  co_return result;
}

// There are three outcomes to keep apart: an error when the tab or its origin cannot be proven, an
// empty optional when the call names no tab or has no session, and otherwise the proven tab.
asio::awaitable<engine::ToolOutcome<std::optional<LiveTab>>> prove_live_tab(BrowserEngine& engine,
                                                                            const engine::HookRequest& request,
                                                                            bool navigation) {
  using Out = engine::ToolOutcome<std::optional<LiveTab>>;
  const auto target_id = string_arg(request.arguments, "target_id");
  const auto tab_id = string_arg(request.arguments, "tab_id");
  const auto session = hook_session(request);
  if (!target_id || !tab_id || !session) co_return Out(std::nullopt);
  // Only the message and the error's code cross over into the ToolError.
  auto failed = [](const BrowserError& error) {
    return Out(std::unexpected(engine::ToolError{error.message, std::string(cdp::browser_error_code(error.kind))}));
  };
  auto opening = open_tab_page(engine, *session, *target_id, *tab_id, engine.startup_mode);
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(opened.error());
  // The address is asked of the live document and not taken from the stored tab entry.
  auto proving = prove_live_document_url(*engine.clock, opened->socket, opened->tab.cdp_target_id, opened->session_id,
                                         navigation);
  auto url = co_await std::move(proving);
  if (!url) {
    // A failed proof may only mean that the tab is gone, so that is asked first and its refusal
    // wins; otherwise the proof's own error is returned.
    auto asking = lost_tab_refusal(opened->socket, opened->tab);
    if (auto lost = co_await std::move(asking)) co_return failed(*lost);
    co_return failed(url.error());
  }
  auto origin = authorization::canonical_browser_origin(*url);
  // An address without a canonical origin is an error and not an empty optional, which would read
  // as a call that names no tab.
  if (!origin) {
    co_return failed(cdp::browser_error(BrowserErrorKind::browser_origin_outside_scope,
                                        "the live top-level browser origin could not be proven"));
  }
  co_return Out(LiveTab{*target_id, *tab_id, std::move(opened->binding), std::move(opened->tab), *origin});
}

asio::awaitable<engine::ToolOutcome<std::optional<value>>> attest_observed_tab(BrowserEngine& engine,
                                                                               const engine::HookRequest& request) {
  using Out = engine::ToolOutcome<std::optional<value>>;
  auto proving = prove_live_tab(engine, request);
  auto live = co_await std::move(proving);
  if (!live) co_return Out(std::unexpected(live.error()));
  // `live` holds an optional inside an expected: the test above covers failure, this one covers
  // "no tab". Only after both may the LiveTab be reached.
  if (!*live) co_return Out(std::nullopt);
  // A tab of the person's own profile is an authenticated one; a manifest
  // judges either kind by its live origin.
  const bool owned = (*live)->binding.endpoint_access_class == AccessClass::driver_owned;
  co_return Out(value(object{{"kind", owned ? "browser_target" : "authenticated_browser_tab"},
                             {"target_id", (*live)->target_id},
                             {"tab_id", (*live)->tab_id},
                             {"live_origin", (*live)->origin}}));
}

}  // namespace quv::browser
