/*
 * Clicks in a browser tab over CDP by one of two routes: mouse input sent with
 * Input.dispatchMouseEvent, or a script run on the element that dispatches synthetic DOM events.
 * browser_click_call checks the arguments, enters the tab, turns down a tab with a dialog already
 * open, resolves the ref and packs the result into a ClickCall for either route. Both routes list
 * the open print dialogs and subscribe to CDP events before they send the click, because the later
 * print and download checks compare against that list and read that subscription. Afterwards they
 * look for a blocking dialog first, and only then read the element back and look for a download.
 */
#include "driver/browser/click.hpp"

#include <set>

#include "base/async.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/click_readback.hpp"
#include "driver/browser/dialogs.hpp"
#include "driver/browser/input_point.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/viewport.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;

// Runs with the element as `this`. Events go to the node hit at its centre if that lies inside the
// element, otherwise to the element itself. Cancelling pointerdown suppresses mousedown, mouseup
// and focus, but not click; cancelling mousedown suppresses only focus. A task boundary before
// each counted phase keeps hover and focus effects out of the count. pageMutations covers the
// handlers plus 256 microtask turns, and leaves out changes inside the element, attribute changes
// on its ancestors and targets no longer connected: a press that alters nothing and a release that
// adds two nodes elsewhere in separate records give 2.
const std::string_view kDomClickScript = R"(async function() {
  const el = this;
  const doc = el.ownerDocument;
  const view = doc.defaultView;
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const root = el.getRootNode();
  const hit = typeof root.elementFromPoint === 'function' ? root.elementFromPoint(x, y) : null;
  const target = hit && el.contains(hit) ? hit : el;
  const sx = x + (view.screenX || 0);
  const sy = y + (view.screenY || 0);
  const shared = () => ({ bubbles: true, cancelable: true, composed: true, view, clientX: x, clientY: y,
                          screenX: sx, screenY: sy, button: 0 });
  const pointer = (type, buttons, extra) => target.dispatchEvent(new view.PointerEvent(type, Object.assign(shared(),
    { buttons, pointerId: 1, pointerType: 'mouse', isPrimary: true, width: 1, height: 1,
      pressure: buttons ? 0.5 : 0 }, extra || {})));
  const mouse = (type, buttons, extra) =>
    target.dispatchEvent(new view.MouseEvent(type, Object.assign(shared(), { buttons, detail: 0 }, extra || {})));
  const nextTask = () => new Promise((resolve) => {
    const channel = new view.MessageChannel();
    channel.port1.onmessage = () => { channel.port1.close(); resolve(); };
    channel.port2.postMessage(null);
  });
  const counted = async (phase) => {
    // Taken afresh for each phase: the page may have moved the element since.
    const ancestors = new Set();
    for (let n = el; n; n = n.parentNode || n.host) ancestors.add(n);
    const records = [];
    const observer = new view.MutationObserver((list) => { for (const m of list) records.push(m); });
    const options = { subtree: true, childList: true, attributes: true, characterData: true };
    for (const node of new Set([el.ownerDocument, el.getRootNode()])) observer.observe(node, options);
    const result = phase();
    for (let i = 0; i < 256; i++) await undefined;
    for (const m of observer.takeRecords()) records.push(m);
    observer.disconnect();
    const count = records.filter((m) => m.target.isConnected && !el.contains(m.target) &&
      !(m.type === 'attributes' && ancestors.has(m.target))).length;
    return [result, count];
  };
  const still = { bubbles: false, cancelable: false };
  pointer('pointerover', 0); pointer('pointerenter', 0, still);
  mouse('mouseover', 0); mouse('mouseenter', 0, still);
  pointer('pointermove', 0); mouse('mousemove', 0);
  await nextTask();
  const [press, pressed] = await counted(() => {
    const compat = pointer('pointerdown', 1);
    const down = compat ? mouse('mousedown', 1, { detail: 1 }) : false;
    const selector = 'a[href],button,input,select,textarea,summary,[tabindex],[contenteditable=""],[contenteditable="true"]';
    return { compat, focusable: compat && down ? target.closest(selector) : null };
  });
  if (press.focusable && typeof press.focusable.focus === 'function') press.focusable.focus({ preventScroll: true });
  await nextTask();
  const [, released] = await counted(() => {
    pointer('pointerup', 0);
    if (press.compat) mouse('mouseup', 0, { detail: 1 });
    mouse('click', 0, { detail: 1 });
  });
  return { pageMutations: pressed + released };
})";

namespace {

// Names the two ways past the posture check in browser_click_call, which runs only for the trusted
// route in background mode: either choice skips it.
constexpr std::string_view kPostureAdvice =
    "; use input_route=\"dom_event\" with a ref for a synthetic full-background click, or "
    "delivery_mode=\"foreground\" to accept that the browser window may activate";

ToolResult refuse(const BrowserError& error) { return browser_refusal_result(error); }

// Passing nullopt leaves `structured` as text_tool_result made it, which suits callers that attach
// an execution record instead.
ToolResult answer(std::string text, std::optional<object> structured) {
  ToolResult r = engine::text_tool_result(std::move(text));
  if (structured) r.structured = value(std::move(*structured));
  return r;
}

// `done` must be a clause without closing punctuation, as the text carries on from it with a
// semicolon. The same holds for the print and download sentences.
std::string dialog_sentence(const std::string& done, const cdp::PendingDialog& dialog) {
  return done + "; its handler opened a " + dialog.kind +
         " dialog that is blocking the page. Inspect and resolve it with browser_dialog (dialog_id " +
         cdp::dialog_id(dialog) + ") before any other action on this tab";
}

// The browser's print dialog is a page target of its own, which no
// event announces: the ones open now.
asio::awaitable<std::set<std::string>> open_print_dialogs(cdp::CdpSocketRef socket) {
  auto listing = cdp::send_cdp_command(std::move(socket), "Target.getTargets", object{}, std::nullopt,
                                       std::chrono::seconds(2));
  auto listed = co_await std::move(listing);
  std::set<std::string> open;
  boost::system::error_code ec;
  // The error_code overload yields null for a missing path instead of throwing, so an unexpected
  // reply takes the same way out as a failed command: an empty set, which callers can't tell from
  // no print dialog being open.
  const value* infos = listed ? listed->find_pointer("/targetInfos", ec) : nullptr;
  if (!infos || !infos->is_array()) co_return open;
  for (const value& info : infos->get_array()) {
    const auto* o = info.if_object();
    const value* id = o ? o->if_contains("targetId") : nullptr;
    const value* url = o ? o->if_contains("url") : nullptr;
    // Entries without a string id and a string url are skipped, so one odd target doesn't spoil
    // the rest of the listing.
    if (id && id->is_string() && url && url->is_string() && url->get_string().starts_with("chrome://print")) {
      open.emplace(id->get_string());
    }
  }
  co_return open;
}

// Compares target ids, so a print dialog left over from earlier isn't blamed on this click: with
// {A} before, {A, B} now gives true, while {A} or nothing gives false. `before` is taken by value
// because the coroutine reads it after suspending, when a caller's own set might be gone.
asio::awaitable<bool> print_dialog_opened_since(cdp::CdpSocketRef socket, std::set<std::string> before) {
  auto listing = open_print_dialogs(std::move(socket));
  for (const auto& id : co_await std::move(listing)) {
    if (!before.contains(id)) co_return true;
  }
  co_return false;
}

// A print dialog that opens while the click's input is pending holds the
// page, and the input with it, until the dialog closes.
HeldCheck print_dialog_opens(cdp::CdpSocketRef socket, std::set<std::string> before) {
  // The captures are copied into each coroutine, not moved, so the check can be called repeatedly
  // and compares against the same baseline each time.
  return [socket = std::move(socket), before = std::move(before)] { return print_dialog_opened_since(socket, before); };
}

std::string print_sentence(const std::string& done) {
  return done + "; its handler opened the browser's print dialog, which holds the page until it closes: meanwhile "
                "the page runs no timers and answers no synthetic click. Close it by navigating the tab with "
                "browser_navigate (to the page's own address to stay there), or ask the user to print or cancel it "
                "in the browser window";
}

// Whether the tab began a download among the events taken so far: the
// browser refuses every download of a driver-owned browser but the one
// browser_download approves, and a user's own browser does with it what
// its settings say.
asio::awaitable<bool> began_download(velmoran::time::Clock& clock, cdp::CdpEvents& events, const cdp::CdpSocket& socket,
                                     const std::string& target) {
  for (;;) {
    // A zero wait takes only what is already queued, and an empty result ends the search. Events
    // are consumed on the way, so a subscription can answer this question only once.
    auto taking = events.next_for(clock, velmoran::time::Clock::Duration::zero());
    auto event = co_await std::move(taking);
    if (!event) co_return false;
    // The socket can carry sessions of several tabs, so the event's session is mapped back to its
    // target; a download begun in another tab doesn't count.
    if (event->method == "Page.downloadWillBegin" && event->session_id &&
        cdp::attached_session_target(socket, *event->session_id) == target) {
      co_return true;
    }
  }
}

// Only the driver-owned wording says the file isn't saved. For other browsers the outcome depends
// on settings not known here, so the sentence leaves it open.
std::string download_sentence(const std::string& done, const ValidatedTab& tab) {
  if (tab.binding.endpoint_access_class == AccessClass::driver_owned) {
    return done + "; it started a download, which this browser does not save: it saves a file only through "
                  "browser_download, called with the ref that starts the download and a destination_root the host "
                  "approved";
  }
  return done + "; it started a download, which the browser handles as its own download settings say; to save the "
                "file in a folder the host approved instead, call browser_download with the ref that starts the "
                "download and that destination_root";
}

// The record of a click whose effect the driver saw: a download begun, or
// a print dialog opened.
engine::ExecutionRecord seen_click_record(InputRoute route, bool foreground, std::string seen) {
  // Built on the "changed" record, since a download or a print dialog proves the click had an
  // effect even if the element looks the same. The evidence is replaced, not added to, so it names
  // what was actually seen.
  engine::ExecutionRecord r = dom_click_action_record(kReadbackChanged, route, foreground);
  r.evidence = {{engine::EvidenceKind::browser_readback, std::move(seen)}};
  return r;
}

// State shared by the two routes. `engine` and `tab` are references, so a ClickCall must not
// outlive the browser_click_call frame that creates it and awaits the route.
struct ClickCall {
  BrowserEngine& engine;
  std::string session, target_id, tab_id;
  std::optional<std::string> ref;
  bool foreground = false;
  ValidatedTab& tab;
  // Empty for a click by coordinates. When set, click_session and frame come from the same
  // resolved ref, and the three must stay in step.
  std::optional<ActionRef> resolved;
  // The session that DOM, Runtime and Input commands for this click go to: the ref's own session
  // if there is a ref, otherwise the tab's.
  std::string click_session;
  value frame = nullptr;

  // The 0 is a filler for a click without a ref. Call this only when `resolved` is set; both
  // routes keep to that.
  [[nodiscard]] AddressedNode node() const {
    return AddressedNode{tab.socket, click_session, resolved ? resolved->target.backend_node_id : 0};
  }
  // What the viewport call returns is dropped, so the click goes ahead whatever it reports.
  asio::awaitable<void> cursor_at(ViewportPoint point) {
    auto moving = read_viewport_metrics(engine, session, tab.binding, tab.session_id, tab.socket, click_session,
                                         point.x, point.y, 0);
    co_await std::move(moving);
  }
};

// Needs `ref` and `resolved` to be set; *c.ref is read without a check because browser_click_call
// rejects dom_event without a ref. The answer is picked in order: command error, print dialog,
// page dialog, download, then the mutation count or element readback.
asio::awaitable<ToolResult> dom_click(ClickCall& c) {
  const AddressedNode node = c.node();
  // The script call and the readbacks address the element by a remote object id, so the ref's
  // backend node id is exchanged for one first.
  auto resolving = cdp::call_cdp(node.socket, "DOM.resolveNode", object{{"backendNodeId", node.backend_node_id}},
                                 node.session_id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    co_return refuse(cdp::browser_error(Kind::browser_ref_stale, "the ref's node no longer resolves in the live page"));
  }
  boost::system::error_code ec;
  const value* id = resolved->find_pointer("/object/objectId", ec);
  if (!id || !id->is_string()) {
    co_return refuse(cdp::browser_error(Kind::browser_ref_stale, "the ref's node has no live object in the page"));
  }
  const std::string object_id(id->get_string());
  {
    auto centring = scroll_and_center_point(node);
    // A failed centring is ignored: the script works out the centre itself, and the point here
    // only feeds cursor_at.
    if (auto point = co_await std::move(centring)) co_await c.cursor_at(*point);
  }
  // This state is the baseline for click_readback, so it has to be read before the script runs.
  auto reading = read_dom_element_value(node.socket, node.session_id, object_id, std::chrono::seconds(1));
  auto before = co_await std::move(reading);
  auto listing = open_print_dialogs(node.socket);
  std::set<std::string> print_dialogs = co_await std::move(listing);
  // Subscribed before sending, because began_download sees only events queued on this subscription
  // and an earlier one would be missed.
  cdp::CdpEvents events = cdp::subscribe_cdp_events(*node.socket);
  // The script is async: without awaitPromise the reply would come before the release phase had
  // finished, and returnByValue brings the count back as plain JSON.
  auto sending = send_watching_dialog(
      *c.engine.clock, node.socket, c.tab.tab.cdp_target_id, "Runtime.callFunctionOn",
      object{{"objectId", object_id}, {"functionDeclaration", kDomClickScript}, {"awaitPromise", true},
             {"returnByValue", true}},
      node.session_id, print_dialog_opens(node.socket, std::move(print_dialogs)));
  auto sent = co_await std::move(sending);
  // An empty outcome isn't an error here. It means the command gave no answer, and the print and
  // dialog checks below account for that.
  if (sent.outcome && !*sent.outcome) {
    if (auto gone = page_gone_refusal(sent.outcome->error())) co_return refuse(*gone);
    co_return engine::tool_error_result("DOM click failed: " + sent.outcome->error().message);
  }
  const std::string done = "dispatched synthetic DOM click on " + *c.ref + " in " + c.tab_id;
  // Returns before any readback, since a page held by the print dialog can't be relied on to
  // answer one.
  if (sent.held) {
    ToolResult r = answer(print_sentence(done), std::nullopt);
    r.execution = seen_click_record(InputRoute::dom_event, false, "the click opened the browser's print dialog");
    co_return r;
  }
  // The effect is given as unverifiable because the dialog blocks the page, so neither the count
  // nor the element is consulted.
  if (auto dialog = cdp::pending_dialog_for_target(*node.socket, c.tab.tab.cdp_target_id)) {
    co_return answer(dialog_sentence(done, *dialog), object{{"status", "ok"},
                                                            {"effect", "unverifiable"},
                                                            {"route", "dom_event"},
                                                            {"target_id", c.target_id},
                                                            {"tab_id", c.tab_id},
                                                            {"ref", *c.ref},
                                                            {"frame", c.frame},
                                                            {"dialog", dialog_summary(*dialog)},
                                                            {"escalation", dialog_escalation()}});
  }
  std::uint64_t mutations = 0;
  // A script that threw still makes a successful CDP reply, marked by exceptionDetails. The count
  // then stays 0 and the element readback decides.
  if (sent.outcome && (*sent.outcome)->is_object() && !(*sent.outcome)->get_object().contains("exceptionDetails")) {
    const value* count = (*sent.outcome)->find_pointer("/result/value/pageMutations", ec);
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only beyond that, so an
    // ordinary count such as 3 arrives through the int64 branch.
    if (count && count->is_uint64()) mutations = count->get_uint64();
    if (count && count->is_int64() && count->get_int64() > 0) mutations = static_cast<std::uint64_t>(count->get_int64());
  }
  // A mutation outside the element already shows an effect, so the readback runs only for a count
  // of 0. With 2 mutations the outcome stays kReadbackOutsideTarget and `before` goes unused.
  ClickReadback outcome = kReadbackOutsideTarget;
  if (mutations == 0) {
    auto reading_after = click_readback(*c.engine.clock, node.socket, node.session_id, object_id, std::move(before));
    outcome = co_await std::move(reading_after);
  }
  // Comes after any readback because it doesn't wait: download events that arrived during the
  // readback are found too. A download takes precedence over the readback outcome.
  auto downloading = began_download(*c.engine.clock, events, *node.socket, c.tab.tab.cdp_target_id);
  if (co_await std::move(downloading)) {
    ToolResult r = answer(download_sentence(done, c.tab), std::nullopt);
    r.execution = seen_click_record(InputRoute::dom_event, false, "the click started a download");
    co_return r;
  }
  ToolResult r = answer(done + std::string(readback_clause(outcome)), std::nullopt);
  r.execution = dom_click_action_record(outcome, InputRoute::dom_event, false);
  co_return r;
}

// `given` must hold a point when there is no resolved ref, as it is read without a check. With a
// ref the point is the element's centre after scrolling.
asio::awaitable<ToolResult> trusted_click(ClickCall& c, std::optional<ViewportPoint> given) {
  ViewportPoint point;
  if (c.resolved) {
    auto centring = scroll_and_center_point(c.node());
    auto center = co_await std::move(centring);
    if (!center) co_return refuse(center.error());
    point = *center;
  } else {
    point = *given;
  }
  co_await c.cursor_at(point);
  std::optional<std::string> object_id;
  // Stays a failure if the node yields no object id; the readback is then skipped as well and the
  // outcome remains kReadbackUnavailable.
  velmoran::Result<value> before = velmoran::fail("no pre-click state");
  if (c.resolved) {
    auto resolving = resolve_node_object(c.node());
    object_id = co_await std::move(resolving);
    if (object_id) {
      auto reading = read_dom_element_value(c.tab.socket, c.click_session, *object_id, std::chrono::seconds(1));
      before = co_await std::move(reading);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // Makes the page behave as focused and active without the window having to be. Once enabled it
  // has to be switched off on each way out, so the paths below restore it before they return.
  FocusEmulation emulation(c.tab.socket, c.click_session, executor);
  {
    auto enabling = emulation.enable();
    if (auto failed = co_await std::move(enabling)) {
      co_return refuse(cdp::browser_error(Kind::browser_input_trust_unavailable,
                                          "the target tab could not enter CDP focus emulation for trusted input: " +
                                              *failed));
    }
  }
  // Layout changes the page makes during this pause are still caught, because the point is tested
  // after it.
  co_await velmoran::async::sleep(*c.engine.clock, std::chrono::milliseconds(25));
  if (c.resolved) {
    // Checked this late because the element may have moved or been covered since it was centred.
    // On failure nothing has been pressed yet, so only the emulation has to be undone.
    auto testing = prove_ref_point(c.node(), point);
    if (auto proven = co_await std::move(testing); !proven) {
      emulation.release();
      auto restoring = restore_focus_emulation_on_error(proven.error(), c.tab.socket, c.click_session);
      co_return refuse(co_await std::move(restoring));
    }
  }
  std::optional<std::string> event_error;
  std::optional<cdp::PendingDialog> dialog;
  bool printing = false;
  auto listing = open_print_dialogs(c.tab.socket);
  const std::set<std::string> print_dialogs = co_await std::move(listing);
  cdp::CdpEvents events = cdp::subscribe_cdp_events(*c.tab.socket);
  const std::string_view types[] = {"mousePressed", "mouseReleased"};
  // A dialog or print dialog raised by the press doesn't end the loop, so the release is still
  // sent and the button isn't left down. Only a failed command stops it: if mousePressed fails,
  // mouseReleased isn't sent.
  for (std::string_view type : types) {
    auto sending = send_watching_dialog(*c.engine.clock, c.tab.socket, c.tab.tab.cdp_target_id,
                                        "Input.dispatchMouseEvent",
                                        object{{"type", type},
                                               {"x", finite_or_null(point.x)},
                                               {"y", finite_or_null(point.y)},
                                               {"button", "left"},
                                               {"clickCount", 1}},
                                        c.click_session, print_dialog_opens(c.tab.socket, print_dialogs));
    auto sent = co_await std::move(sending);
    // Dialog and held are tested first because the outcome may be empty in those cases; the last
    // branch dereferences it.
    if (sent.dialog) {
      dialog = std::move(sent.dialog);
    } else if (sent.held) {
      printing = true;
    } else if (!*sent.outcome) {
      event_error = sent.outcome->error().message;
      break;
    }
  }
  // Catches a dialog that opened without either send reporting it, for example just after the
  // release was answered.
  if (!dialog) dialog = cdp::pending_dialog_for_target(*c.tab.socket, c.tab.tab.cdp_target_id);
  std::optional<std::string> restore_error;
  {
    // The page is blocked while a dialog shows: turning emulation off is
    // only tried briefly then.
    emulation.release();
    const bool blocked = dialog || printing;
    auto restoring = cdp::send_cdp_command(c.tab.socket, "Emulation.setFocusEmulationEnabled",
                                           object{{"enabled", false}}, c.click_session,
                                           blocked ? std::chrono::milliseconds(50) : cdp::kCdpCommandTimeout);
    auto restored = co_await std::move(restoring);
    // While the page is blocked a timeout here is expected and says nothing about the click, so it
    // is not treated as a restore failure.
    if (!restored && !blocked) restore_error = restored.error().message;
  }
  // Judged only after the emulation was switched off, so a failed input command doesn't skip the
  // restore. It also takes precedence over a restore error.
  if (event_error) {
    co_return refuse(cdp::browser_error(Kind::browser_input_trust_unavailable,
                                        "trusted Input route failed (" + *event_error +
                                            ") \xE2\x80\x94 re-run with input_route=\"dom_event\" to explicitly "
                                            "request a synthetic click"));
  }
  // Both mouse events got through by this point, so the click may well have landed. It is marked
  // as not retryable because a repeat could click twice.
  if (restore_error) {
    co_return refuse(cdp::with_browser_error_detail(
        cdp::browser_error(Kind::browser_input_trust_unavailable,
                           "trusted click was acknowledged but CDP focus emulation could not be restored (" +
                               *restore_error + "); delivery is unknown and must not be retried automatically"),
        object{{"delivery", "unknown"}, {"retryable", false}}));
  }
  object structured{{"status", "ok"},
                    {"route", "trusted"},
                    {"delivery_mode", c.foreground ? "foreground" : "background"},
                    {"target_id", c.target_id},
                    {"tab_id", c.tab_id},
                    {"ref", c.ref ? value(*c.ref) : value(nullptr)},
                    {"frame", c.frame},
                    {"x", finite_or_null(point.x)},
                    {"y", finite_or_null(point.y)}};
  const std::string done =
      "clicked (" + rounded_coordinate(point.x) + ", " + rounded_coordinate(point.y) + ") in " + c.tab_id;
  if (dialog) {
    structured["dialog"] = dialog_summary(*dialog);
    structured["escalation"] = dialog_escalation();
    co_return answer(dialog_sentence(done, *dialog), std::move(structured));
  }
  // Moves `structured` out through a reference capture, so it may be called once at most and the
  // caller must return straight away, as both uses do.
  const auto seen = [&](std::string text, std::string evidence) {
    ToolResult r = answer(std::move(text), std::move(structured));
    r.execution = seen_click_record(InputRoute::trusted, c.foreground, std::move(evidence));
    return r;
  };
  if (printing) co_return seen(print_sentence(done), "the click opened the browser's print dialog");
  ClickReadback outcome = kReadbackUnavailable;
  if (c.resolved && object_id) {
    auto reading = click_readback(*c.engine.clock, c.tab.socket, c.click_session, *object_id, std::move(before));
    outcome = co_await std::move(reading);
  }
  auto downloading = began_download(*c.engine.clock, events, *c.tab.socket, c.tab.tab.cdp_target_id);
  if (co_await std::move(downloading)) co_return seen(download_sentence(done, c.tab), "the click started a download");
  // A click by coordinates has no element to compare, so it reports the position alone, with no
  // readback clause and no execution record.
  if (!c.resolved) co_return answer(done, std::move(structured));
  ToolResult r = answer(done + std::string(readback_clause(outcome)), std::move(structured));
  r.execution = dom_click_action_record(outcome, InputRoute::trusted, c.foreground);
  co_return r;
}

}  // namespace

// Rejects bad arguments before the tab is entered, so those errors cost no browser traffic.
// `scope` may be null on the way in, and the authorization passed on is then null too.
asio::awaitable<ToolResult> browser_click_call(BrowserEngine& engine, const engine::CallScope* scope, value arguments) {
  auto address = required_strings(arguments, {"target_id", "tab_id"});
  if (!address) co_return std::move(address.error());
  // These point into `address`, which lives in the coroutine frame, so they stay valid across the
  // awaits below.
  const std::string* target_id = &(*address)[0];
  const std::string* tab_id = &(*address)[1];
  auto session = require_session_scope(scope);
  if (!session) co_return std::move(session.error());
  auto route = parse_input_route(arguments);
  if (!route) co_return engine::tool_error_result(route.error().full());
  const auto ref = input::string_arg(arguments, "ref");
  const auto x = input::number_arg(arguments, "x");
  const auto y = input::number_arg(arguments, "y");
  // After this check x stands for both: x=10 without y is rejected here, so the next test needs to
  // look at x only.
  if (x.has_value() != y.has_value()) co_return engine::tool_error_result("pass both x and y, or neither");
  if (!x && !ref) co_return engine::tool_error_result("browser_click needs a ref or x/y coordinates");
  if (*route == InputRoute::dom_event && !ref) co_return engine::tool_error_result("input_route=dom_event requires a ref");
  auto delivery = parse_browser_delivery_mode(arguments);
  if (!delivery) co_return engine::tool_error_result(delivery.error().full());
  const bool foreground = *delivery == "foreground";

  auto entering = enter_bound_tab(engine, *session, *target_id, *tab_id, scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return refuse(bound.error());
  ValidatedTab& tab = bound->tab;
  // A ref that cannot name anything is told as such before any route is judged.
  if (ref) {
    if (auto malformed = malformed_page_ref(*ref)) co_return refuse(*malformed);
  }
  if (*route == InputRoute::trusted && !foreground) {
    if (auto refused = trusted_posture_refusal(engine, tab, kPostureAdvice)) co_return refuse(*refused);
  }
  // Refused before the ref is resolved or any input is sent. The advice differs because
  // browser_dialog can't reach a dialog whose CDP session was detached.
  if (auto open = cdp::pending_dialog_for_target(*tab.socket, tab.tab.cdp_target_id)) {
    const std::string reason = open->session_detached
                                   ? "its CDP session was detached, so browser_dialog cannot resolve it; close it in "
                                     "the browser"
                                   : "resolve it with browser_dialog before clicking";
    co_return refuse(cdp::with_browser_error_detail(
        cdp::browser_error(Kind::browser_action_unavailable,
                           "a " + open->kind + " dialog is already open on the exact tab; " + reason),
        object{{"dialog", dialog_summary(*open)}}));
  }
  // Aggregate initialisation, so the values must follow the field order of ClickCall. It starts
  // with the tab's session and a null frame, as a click by coordinates needs.
  ClickCall call{engine, *session, *target_id, *tab_id, ref, foreground, tab, std::nullopt, tab.session_id, nullptr};
  if (ref) {
    auto resolving = resolve_action_ref(engine, *session, *target_id, *tab_id, tab, *ref,
                                        declared_action_check(*ref, SemanticAction::click, "click"));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return refuse(resolved.error());
    call.click_session = resolved->session_id;
    call.frame = frame_kind_value(resolved->target.frame_kind);
    // Moved last, since the session and frame kind above are read from the same object.
    call.resolved = std::move(*resolved);
  }
  if (*route == InputRoute::dom_event) co_return co_await dom_click(call);
  std::optional<ViewportPoint> point;
  // Without a ref the earlier checks guarantee both coordinates. If a ref and coordinates are both
  // passed, the ref wins and the coordinates are ignored.
  if (!ref) point = ViewportPoint{*x, *y};
  co_return co_await trusted_click(call, point);
}

}  // namespace quv::browser
