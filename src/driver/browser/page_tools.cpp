/*
 * Carries out three actions on a bound tab: choosing an option in a select element, navigating,
 * and setting the reduced-motion preference. Each call checks its arguments and session first,
 * then enters the tab, then sends browser commands, and gives back either a refusal or a text with
 * a structured body. The input structs serve the tool descriptors' schemas only; the calls read
 * the JSON members themselves, so a change to a name or rule has to be made in both places.
 * Navigation also watches for dialogs and drops the semantic state kept for the tab, while the
 * motion call remembers which browser session holds its setting.
 */
#include "driver/browser/page_tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "driver/authorization/origin.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/emulation.hpp"
#include "driver/browser/dialogs.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;

// Runs in the page with `this` bound to the ref's element and returns either {refused} or
// {changed, value, label}, which browser_select_call tells apart. The refusals come before the
// first change, so a refused call leaves the element as it was. The class is taken from the
// element's own window because each frame has its own HTMLSelectElement, and instanceof against
// another frame's class would fail. The final value and label are read after the events, so they
// show what the page's handlers left selected.
const std::string_view kSelectScript = R"(function(field, wanted) {
  const view = this.ownerDocument && this.ownerDocument.defaultView;
  if (!view || !(this instanceof view.HTMLSelectElement)) return { refused: 'the ref is not a native HTML select element' };
  if (this.multiple) return { refused: 'multiple-selection select elements are not supported' };
  if (this.matches(':disabled')) return { refused: 'the select element is disabled' };
  const matches = Array.from(this.options).filter((o) => o[field] === wanted);
  if (matches.length !== 1) return { refused: matches.length + ' options match the requested ' + field + '; exactly one must' };
  const option = matches[0];
  if (option.matches(':disabled')) return { refused: 'the matching option is disabled' };
  const changed = !option.selected;
  if (changed) {
    option.selected = true;
    this.dispatchEvent(new view.Event('input', { bubbles: true, composed: true }));
    this.dispatchEvent(new view.Event('change', { bubbles: true }));
  }
  const chosen = this.selectedIndex >= 0 ? this.options[this.selectedIndex] : null;
  return { changed, value: this.value, label: chosen ? chosen.label : null };
})";

namespace {

ToolResult refuse(const BrowserError& error) { return browser_refusal_result(error); }

ToolResult answer(std::string text, object structured) {
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = value(std::move(structured));
  return r;
}

// Looks up a JSON pointer such as "/result/value" and gives null for a missing step instead of
// throwing. The result points into `v`, so `v` must outlive it.
const value* at(const value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// target_id then tab_id, then the session: the two ids, or the tool error.
struct TabAddress {
  std::string target_id, tab_id, session;
};
// required_strings gives the values in the order of the names asked for, so index 0 is target_id
// and index 1 is tab_id. Argument errors are reported before a missing session.
std::expected<TabAddress, ToolResult> read_tab_address(const value& arguments, const engine::CallScope* scope) {
  auto ids = required_strings(arguments, {"target_id", "tab_id"});
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto session = require_session_scope(scope);
  if (!session) return std::unexpected(std::move(session.error()));
  return TabAddress{std::move((*ids)[0]), std::move((*ids)[1]), std::move(*session)};
}

// The refusal detail's `reason` when a navigation's address is a download.
constexpr std::string_view kDownloadAddress = "download_address";

// A navigation to a download leaves the tab on its page. The browser
// itself saves the file or not: a driver-owned one saves none but what
// browser_download approves, a user's own one does what its settings say.
BrowserError address_is_download(const ValidatedTab& tab) {
  // Which half of the sentence is used depends on who owns the browser, as only then is it known
  // whether the file may have been saved already.
  const std::string saved = tab.binding.endpoint_access_class == AccessClass::driver_owned
                                ? "this browser saves no download on its own"
                                : "the browser handles the download as its own download settings say";
  // Other failures share this error kind. The `reason` in the detail lets a client recognise a
  // download without parsing the message.
  return cdp::with_browser_error_detail(
      cdp::browser_error(Kind::browser_action_unavailable,
                         "the address is a download, not a page: the tab still shows its page, and " + saved +
                             ". To save the file in a folder the host approved, call browser_download with the ref "
                             "of a link to it in the page and that destination_root"),
      object{{"reason", kDownloadAddress}});
}

}  // namespace

namespace {

// The inputs' tables, for their schemas; the calls read the members with
// their own texts.
struct BrowserSelectInput {
  // label and value are both optional here; that exactly one of them must be passed is said in the
  // tool's description and enforced in browser_select_call.
  std::string target_id, tab_id, ref;
  std::optional<std::string> session, label, value;
  static constexpr std::string_view json_name = "BrowserSelectInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = BrowserSelectInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id),
      tab_id_property_schema(&S::tab_id),
      page_ref_property_schema(&S::ref),
      lifecycle_session_property_schema(&S::session),
      contract::optional("label", &S::label).describe("Exact visible label of the option to select."),
      contract::optional("value", &S::value).describe("Exact value attribute of the option to select.")};
};

struct BrowserNavigateInput {
  // The schema has url as a string with a description; the limit on its scheme is enforced in
  // browser_navigate_call through the canonical origin.
  std::string target_id, tab_id, url;
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "BrowserNavigateInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserNavigateInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id), tab_id_property_schema(&S::tab_id),
      contract::required("url", &S::url).describe("An http, https or about:blank URL."),
      lifecycle_session_property_schema(&S::session)};
};

// `default` is a reserved word in C++, so the enumerator is called `fallback`.
enum class MotionMode : std::uint8_t { reduce, fallback };
// The names stand in the order of the enumerators, so "default" belongs to `fallback`.
// browser_motion_policy_call compares the same two strings as literals, so a new mode has to be
// added there as well.
constexpr auto json_enum(MotionMode) { return contract::contract_enum<MotionMode, 2>({"reduce", "default"}); }

struct BrowserMotionPolicyInput {
  std::string target_id, tab_id;
  MotionMode mode{};
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "BrowserMotionPolicyInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserMotionPolicyInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id), tab_id_property_schema(&S::tab_id),
      contract::required("mode", &S::mode)
          .describe("reduce asks the page to prefer reduced motion; default restores its own preference."),
      lifecycle_session_property_schema(&S::session)};
};

}  // namespace

// What the description promises about refusals, events and an option that is already selected is
// carried out by kSelectScript; keep the two in step.
engine::ToolDescriptor browser_select_descriptor() {
  return browser_action_descriptor<BrowserSelectInput>(
      "browser_select",
      "Select one option of a native HTML <select> ref on an exactly-bound tab without opening its popup. Pass "
      "exactly one of label or value; exactly one option must equal it. Refuses non-native, multiple-selection, and "
      "disabled selects, disabled options, and zero or ambiguous matches before changing anything. A change "
      "dispatches bubbling input and change events; they are synthetic, so verify the page accepted the selection. "
      "Selecting the option that is already selected dispatches no events.");
}

engine::ToolDescriptor browser_navigate_descriptor() {
  return browser_action_descriptor<BrowserNavigateInput>(
      "browser_navigate",
      "Navigate an exactly-bound tab to an http, https or about:blank URL. Its refs become stale: read it again with "
      "get_browser_state.");
}

engine::ToolDescriptor browser_motion_policy_descriptor() {
  return browser_action_descriptor<BrowserMotionPolicyInput>(
      "browser_motion_policy",
      "Make a driver-owned isolated tab prefer reduced motion (reduce) or restore the default (default).");
}

// Goes from the ref to a node, from the node to a script object, and then runs kSelectScript on
// that object. Each step needs the result of the one before, and each failure ends the call with a
// refusal of its own.
asio::awaitable<ToolResult> browser_select_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                value arguments) {
  auto read = required_strings(arguments, {"target_id", "tab_id", "ref"});
  if (!read) co_return std::move(read.error());
  // `fields`, and the three names bound to it below, refer into `read`. That is a local of the
  // coroutine, so they stay valid across the awaits.
  const std::vector<std::string>& fields = *read;
  const auto label = input::string_arg(arguments, "label");
  const auto wanted_value = input::string_arg(arguments, "value");
  // The two flags are equal when both are given and when neither is, so this one comparison
  // refuses both cases.
  if (label.has_value() == wanted_value.has_value()) co_return engine::tool_error_result("pass exactly one of label or value");
  const std::string field = label ? "label" : "value";
  const std::string wanted = label ? *label : *wanted_value;
  auto session = require_session_scope(scope);
  if (!session) co_return std::move(session.error());
  const std::string& target_id = fields[0];
  const std::string& tab_id = fields[1];
  const std::string& ref = fields[2];

  auto entering = enter_bound_tab(engine, *session, target_id, tab_id, scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return refuse(bound.error());
  // The callback accepts every ref. Whether the element is a usable select is left to the script,
  // which sees the live element.
  auto resolving = resolve_action_ref(engine, *session, target_id, tab_id, bound->tab, ref,
                                      [](const RefTarget&) { return std::optional<BrowserError>(); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return refuse(resolved.error());
  const auto& socket = bound->tab.socket;
  // A backend node id cannot be a script's `this`, so it is first exchanged for an object id. Both
  // commands go to the session that came with the resolved ref, since node and object ids hold
  // only within the browser session that knows them.
  auto finding = cdp::call_cdp(socket, "DOM.resolveNode", object{{"backendNodeId", resolved->target.backend_node_id}},
                               resolved->session_id);
  auto found = co_await std::move(finding);
  // A failed command and a reply without an object id are treated alike: the node is taken as gone
  // and the ref as stale.
  const value* object_id = found ? at(*found, "/object/objectId") : nullptr;
  if (!object_id || !object_id->is_string()) {
    co_return refuse(cdp::browser_error(Kind::browser_ref_stale, "the ref's node no longer resolves in the live page"));
  }
  // The field name and wanted text travel as arguments and are not pasted into the source, so
  // quotes in a label cannot change the script. returnByValue makes the reply carry the script's
  // result as plain JSON; without it there would be only a handle and nothing at /result/value.
  auto selecting = cdp::call_cdp(socket, "Runtime.callFunctionOn",
                                 object{{"objectId", *object_id},
                                        {"functionDeclaration", kSelectScript},
                                        {"arguments", array{object{{"value", field}}, object{{"value", wanted}}}},
                                        {"returnByValue", true}},
                                 resolved->session_id);
  auto selected = co_await std::move(selecting);
  // This covers a command that failed as a whole. A page that has gone away gets its own refusal
  // before the general one.
  if (!selected) {
    if (auto gone = page_gone_refusal(selected.error())) co_return refuse(*gone);
    co_return refuse(cdp::browser_error(Kind::browser_action_unavailable,
                                        "the select script could not run on the ref: " + selected.error().message));
  }
  const value* outcome = at(*selected, "/result/value");
  const value* refused = outcome ? at(*outcome, "/refused") : nullptr;
  if (refused && refused->is_string()) {
    co_return refuse(cdp::browser_error(Kind::browser_action_unavailable, std::string(refused->get_string())));
  }
  // An exception inside the script still arrives as a successful command reply, but without a
  // boolean `changed`. This test catches that, and after it `outcome` is known to be non-null.
  const value* changed = outcome ? at(*outcome, "/changed") : nullptr;
  if (!changed || !changed->is_bool()) {
    co_return refuse(cdp::browser_error(Kind::browser_action_unavailable,
                                        "the select script failed before reporting a selection"));
  }
  const value* chosen_value = at(*outcome, "/value");
  const value* chosen_label = at(*outcome, "/label");
  const value label_json = chosen_label ? *chosen_label : value(nullptr);
  // Serializing puts the label in quotes and escapes it: an option Blue gives `selected "Blue" in
  // ...`, and a missing label shows as null.
  const std::string shown = boost::json::serialize(label_json);
  const std::string text = changed->get_bool()
                               ? "selected " + shown + " in " + tab_id + " and dispatched synthetic input and change events"
                               : shown + " was already selected in " + tab_id;
  co_return answer(text, object{{"status", "ok"},
                                {"target_id", target_id},
                                {"tab_id", tab_id},
                                {"ref", ref},
                                {"frame", frame_kind_value(resolved->target.frame_kind)},
                                {"changed", changed->get_bool()},
                                {"value", chosen_value ? *chosen_value : value(nullptr)},
                                {"label", label_json}});
}

// Works in two stages: Page.navigate starts the navigation, and a second command then waits until
// the new document has committed. Either stage can be held by a dialog, so both run under
// run_watching_dialog.
asio::awaitable<ToolResult> browser_navigate_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                  value arguments) {
  auto address = read_tab_address(arguments, scope);
  if (!address) co_return std::move(address.error());
  auto url = input::get_string_arg(arguments, "url");
  if (!url) co_return std::move(url.error());
  // A file: page would read local files past the file-transfer consent, and
  // javascript: would run script in the page.
  auto origin = authorization::canonical_browser_origin(*url);
  // This and the manifest check below come before the tab is entered, so a refused address never
  // reaches the browser.
  if (!origin) co_return engine::tool_error_result("browser_navigate opens only http, https and about:blank URLs");
  const auto* authorization = scope ? &scope->authorization : nullptr;
  // The manifest is consulted only if the call has one, and about:blank passes without being
  // listed.
  if (authorization && authorization->manifest && *origin != "about:blank" &&
      !authorization->manifest->browser_origins.contains(*origin)) {
    co_return refuse(cdp::browser_error(Kind::browser_origin_outside_scope,
                                        "the navigation's origin is outside the capability manifest"));
  }
  auto entering = enter_bound_tab(engine, address->session, address->target_id, address->tab_id, authorization,
                                  CrashedPage::revived);
  auto bound = co_await std::move(entering);
  if (!bound) co_return refuse(bound.error());
  const ValidatedTab& tab = bound->tab;
  const std::string& target = tab.tab.cdp_target_id;
  // A dialog open before the navigation goes with the page it leaves,
  // unless it is that page's leave dialog, which holds every navigation
  // until it is answered; one that opens while it runs holds it.
  const auto open = cdp::pending_dialog_for_target(*tab.socket, target);
  // Refused before Page.navigate is sent, so the semantic state kept for the tab is not cleared on
  // this path.
  if (open && open->kind == "beforeunload") {
    auto holding = navigation_held_by_dialog(tab, *open);
    co_return refuse(co_await std::move(holding));
  }
  auto sending = cdp::call_cdp(tab.socket, "Page.navigate", object{{"url", *url}}, tab.session_id);
  // The command is handed over unawaited, so that it runs while dialogs are watched. The sequence
  // of a dialog that is already open goes along, to tell it from one that opens during the
  // navigation.
  auto navigating = run_watching_dialog(*engine.clock, tab.socket, target, std::move(sending),
                                        open ? std::optional(open->sequence) : std::nullopt);
  auto navigated = co_await std::move(navigating);
  // Cleared before the outcome is examined, so that no return below can skip it. Even a navigation
  // that is held or reported as failed drops the old states.
  engine.bindings.clear_tab_semantic_states(address->session, address->target_id, address->tab_id);
  // The dialog has to be tested first: `outcome` is dereferenced only when no dialog cut the wait
  // short.
  if (navigated.dialog) {
    auto holding = navigation_held_by_dialog(tab, std::move(*navigated.dialog));
    co_return refuse(co_await std::move(holding));
  }
  const auto& reply = *navigated.outcome;
  if (!reply) {
    co_return refuse(cdp::browser_error(Kind::browser_route_unavailable, "navigation failed: " + reply.error().message));
  }
  const value* download = at(*reply, "/isDownload");
  // Looked at before errorText, so a reply that carries both is reported as a download and not as
  // a failed navigation.
  if (download && download->is_bool() && download->get_bool()) co_return refuse(address_is_download(tab));
  // The browser answers Page.navigate successfully even when the load fails, and puts the reason
  // here, for example net::ERR_NAME_NOT_RESOLVED. An empty text counts as no error.
  if (const value* error = at(*reply, "/errorText"); error && error->is_string() && !error->get_string().empty()) {
    co_return refuse(cdp::browser_error(Kind::browser_route_unavailable,
                                        "navigation failed: " + std::string(error->get_string())));
  }
  object structured{{"status", "navigated"}, {"target_id", address->target_id}, {"tab_id", address->tab_id}};
  std::string text = "navigated " + address->tab_id + " to " + *url + "; its refs are stale: read it again with "
                     "get_browser_state";
  // A new document commits only once the page being left lets it, and the
  // frame tree answers after that: a dialog that page opens first holds it.
  const value* loader = at(*reply, "/loaderId");
  // The protocol leaves out loaderId for a navigation within the same document, such as from /a to
  // /a#part. No new document will commit then, so the wait is skipped.
  if (loader && loader->is_string()) {
    // Only the arrival of this reply matters; the frame tree in it is not read. The time limit
    // keeps a busy page from holding the call for good.
    auto sending = cdp::send_cdp_command(tab.socket, "Page.getFrameTree", object{}, tab.session_id,
                                         kNavigationFrameTreeLimit);
    auto committing = run_watching_dialog(*engine.clock, tab.socket, target, std::move(sending));
    auto committed = co_await std::move(committing);
    // The target has an address again once the new page committed, which
    // the browser itself answers when that page is too busy to.
    auto committed_address = [&]() -> asio::awaitable<bool> {
      // Sent without a session id, so it goes to the browser and not to the page. A failed call, a
      // missing address and an empty one all count as not committed.
      auto asking = cdp::call_cdp(tab.socket, "Target.getTargetInfo", object{{"targetId", target}});
      auto asked = co_await std::move(asking);
      const value* address_now = asked ? at(*asked, "/targetInfo/url") : nullptr;
      // The captures live in the closure and not in the coroutine frame, so the lambda must stay a
      // named local while its coroutine is awaited.
      co_return address_now && address_now->is_string() && !address_now->get_string().empty();
    };
    if (committed.dialog) {
      // Once the new page committed, the dialog is that page's own.
      auto asking = committed_address();
      // Without a committed address the dialog belongs to the page being left and still holds the
      // navigation, so the call ends in a refusal.
      if (!co_await std::move(asking)) {
        auto holding = navigation_held_by_dialog(tab, std::move(*committed.dialog));
        co_return refuse(co_await std::move(holding));
      }
      // The navigation itself succeeded, so the status stays "navigated". The dialog is added to
      // the structured answer, and the text is replaced to say what must be resolved first.
      structured["dialog"] = dialog_summary(*committed.dialog);
      text = "navigated " + address->tab_id + " to " + *url + "; the new page opened a " + committed.dialog->kind +
             " dialog (dialog_id " + cdp::dialog_id(*committed.dialog) +
             ") that blocks it: resolve it with browser_dialog, then read the page with get_browser_state";
    } else if (!*committed.outcome) {
      // A frame tree that fails or comes too late does not prove a failed navigation. If the
      // target has an address, the call still answers with success and the text set above.
      auto asking = committed_address();
      if (!co_await std::move(asking)) {
        co_return refuse(cdp::browser_error(Kind::browser_route_unavailable,
                                            "navigation failed: the new page did not commit: " +
                                                committed.outcome->error().message));
      }
    }
  }
  co_return answer(std::move(text), std::move(structured));
}

// Sets or clears the emulated preference, trying a second time only when the browser no longer
// knows the session used.
asio::awaitable<ToolResult> browser_motion_policy_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                       value arguments) {
  auto address = read_tab_address(arguments, scope);
  if (!address) co_return std::move(address.error());
  auto mode = input::get_string_arg(arguments, "mode");
  if (!mode) co_return std::move(mode.error());
  if (*mode != "reduce" && *mode != "default") {
    co_return engine::tool_error_result("mode must be \"reduce\" or \"default\", got " + quoted_literal(*mode));
  }
  auto entering = enter_bound_tab(engine, address->session, address->target_id, address->tab_id,
                                  scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return refuse(bound.error());
  ValidatedTab& tab = bound->tab;
  // Ownership is part of the binding, so it can be checked only after the tab is entered; nothing
  // has been changed on the page by then.
  if (tab.binding.endpoint_access_class != AccessClass::driver_owned) {
    co_return refuse(cdp::browser_error(Kind::browser_consent_required,
                                        "browser_motion_policy applies only to a driver-owned isolated browser"));
  }
  const bool clear = *mode == "default";
  // Emulation holds on the session that set it: a change goes there.
  std::string session_id =
      cdp::emulated_media_session(*tab.socket, address->tab_id).value_or(tab.session_id);
  // With `clear` set, the same command removes the emulation, so both modes share the retry below.
  auto setting = cdp::set_reduced_motion_emulation(session_id, tab.socket, address->tab_id, clear);
  auto outcome = co_await std::move(setting);
  // Other errors are not retried and fall through to the refusal below. `session_id` is
  // overwritten with the fresh session because the record at the end must name the one that took
  // the setting.
  if (outcome.error && outcome.session_missing) {
    // The browser dropped the session: once more on a fresh one.
    auto attaching = attach_page_target(tab.socket, tab.tab.cdp_target_id);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return refuse(attached.error());
    session_id = std::move(*attached);
    auto retrying = cdp::set_reduced_motion_emulation(session_id, tab.socket, address->tab_id, clear);
    outcome = co_await std::move(retrying);
  }
  // Judges whichever attempt ran last, so a retry that succeeded leaves no trace of the first
  // error.
  if (outcome.error) {
    co_return refuse(cdp::browser_error(Kind::browser_route_unavailable,
                                        "the tab's motion preference could not be set: " + outcome.error->message));
  }
  // Recorded only after success and only for "reduce". If session A was dropped and the retry set
  // the preference on B, B is recorded, and a later "default" looks it up and goes to B instead of
  // the tab's own session.
  if (!clear) cdp::record_emulated_media(*tab.socket, address->tab_id, session_id);
  co_return answer((clear ? "restored the default motion preference of " : "reduced motion in ") + address->tab_id,
                   object{{"status", "applied"},
                          {"mode", *mode},
                          {"target_id", address->target_id},
                          {"tab_id", address->tab_id}});
}

}  // namespace quv::browser
