/*
 * Carries out one pointer gesture in a bound browser tab and reports what was delivered. The entry
 * point checks the arguments, enters the tab, resolves any page refs and then takes one of two
 * routes: the synthetic route runs a script on the ref's node, the trusted route proves viewport
 * points and sends input through DevTools under focus emulation. Both work on one PointerCall,
 * which must hold its resolved refs before either starts. Neither route falls back to the other: a
 * failed step ends the call with a refusal or a tool error.
 */
#include "driver/browser/pointer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/async.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/browser/pointer_args.hpp"
#include "driver/browser/viewport.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;

namespace {

constexpr std::string_view kPointerSessionSentence =
    "Browser targets and page refs are session-scoped capabilities - declare an explicit session (start_session) and "
    "pass its id on this call.";

// Starts with a semicolon because it continues a sentence: it is handed to the posture check as
// advice to go with the reason for refusing.
constexpr std::string_view kPostureAdvice =
    "; use input_route=\"dom_event\" with refs to explicitly request synthetic full-background pointer delivery, or "
    "delivery_mode=\"foreground\" to accept that the browser window may activate";

// Runs with the ref's node as `this`. The view comes from the node's own document, so inside an
// iframe the events are built by that frame's constructors. The enter events do not bubble,
// matching what browsers send, so ancestors hear only the over events.
constexpr std::string_view kHoverScript = R"(function() {
  const view = this.ownerDocument.defaultView;
  const options = (bubbles) => ({ bubbles, composed: true, view });
  this.dispatchEvent(new view.PointerEvent('pointerover', options(true)));
  this.dispatchEvent(new view.PointerEvent('pointerenter', options(false)));
  this.dispatchEvent(new view.MouseEvent('mouseover', options(true)));
  this.dispatchEvent(new view.MouseEvent('mouseenter', options(false)));
  return true;
})";

// `button` 2 names the right button, while `buttons` is a bit mask of what is still held: 2 while
// pressed, 0 from mouseup on. The contextmenu event has to be sent explicitly, as synthetic mouse
// events do not make the browser raise it.
constexpr std::string_view kRightClickScript = R"(function() {
  const view = this.ownerDocument.defaultView;
  const options = (buttons) => ({ bubbles: true, cancelable: true, composed: true, view, button: 2, buttons });
  this.dispatchEvent(new view.PointerEvent('pointerdown', options(2)));
  this.dispatchEvent(new view.MouseEvent('mousedown', options(2)));
  this.dispatchEvent(new view.MouseEvent('mouseup', options(0)));
  this.dispatchEvent(new view.PointerEvent('pointerup', options(0)));
  this.dispatchEvent(new view.MouseEvent('contextmenu', options(0)));
  return true;
})";

// `detail` carries the click count, so the two rounds send 1 and then 2. Each round has five
// events and one dblclick follows, eleven in all; pages that count clicks by `detail` see the same
// numbers as for a real double click.
constexpr std::string_view kDoubleClickScript = R"(function() {
  const view = this.ownerDocument.defaultView;
  const options = (buttons, detail) =>
    ({ bubbles: true, cancelable: true, composed: true, view, button: 0, buttons, detail });
  for (const detail of [1, 2]) {
    this.dispatchEvent(new view.PointerEvent('pointerdown', options(1, detail)));
    this.dispatchEvent(new view.MouseEvent('mousedown', options(1, detail)));
    this.dispatchEvent(new view.MouseEvent('mouseup', options(0, detail)));
    this.dispatchEvent(new view.PointerEvent('pointerup', options(0, detail)));
    this.dispatchEvent(new view.MouseEvent('click', options(0, detail)));
  }
  this.dispatchEvent(new view.MouseEvent('dblclick', options(0, 2)));
  return true;
})";

// Smooth scrolling may start only after the current task: the position is
// watched on the page's own timers for up to 250 ms.
constexpr std::string_view kScrollScript = R"(async function(dx, dy) {
  const doc = this.ownerDocument;
  const view = doc.defaultView;
  this.dispatchEvent(new view.WheelEvent('wheel',
    { bubbles: true, cancelable: true, composed: true, view, deltaX: dx, deltaY: dy }));
  let target = null;
  for (let n = this.nodeType === 1 ? this : this.parentElement; n; n = n.parentElement) {
    if (n === doc.documentElement) { target = n; break; }
    const style = view.getComputedStyle(n);
    if (/auto|scroll/.test(style.overflow + ' ' + style.overflowX + ' ' + style.overflowY)) { target = n; break; }
  }
  if (!target) target = doc.scrollingElement || doc.documentElement;
  const left = target.scrollLeft;
  const top = target.scrollTop;
  target.scrollBy(dx, dy);
  const start = view.performance.now();
  while (target.scrollLeft === left && target.scrollTop === top) {
    if (view.performance.now() - start >= 250) return false;
    await new Promise((resolve) => view.setTimeout(resolve, 25));
  }
  target.dispatchEvent(new view.Event('scroll'));
  return true;
})";

// The destination is either a node or a point: (node, null, null) uses the node, (null, 30, 40)
// looks up the element at 30, 40 in the origin's document. A missing element, or one from another
// document, returns false before any event is sent. One DataTransfer is shared by all the drag
// events, so what a dragstart handler stores can be read at the drop; if it cannot be built, the
// events carry null.
constexpr std::string_view kDragScript = R"(function(destination, x, y) {
  const doc = this.ownerDocument;
  const view = doc.defaultView;
  const to = destination || (typeof x === 'number' && typeof y === 'number' ? doc.elementFromPoint(x, y) : null);
  if (!to || to.ownerDocument !== doc) return false;
  let data = null;
  try { data = new view.DataTransfer(); } catch (e) { data = null; }
  const common = { bubbles: true, cancelable: true, composed: true, view };
  this.dispatchEvent(new view.PointerEvent('pointerdown', Object.assign({ button: 0, buttons: 1 }, common)));
  this.dispatchEvent(new view.MouseEvent('mousedown', Object.assign({ button: 0, buttons: 1 }, common)));
  const drag = (node, type) => node.dispatchEvent(new view.DragEvent(type, Object.assign({ dataTransfer: data }, common)));
  drag(this, 'dragstart');
  drag(to, 'dragenter');
  drag(to, 'dragover');
  drag(to, 'drop');
  drag(this, 'dragend');
  to.dispatchEvent(new view.MouseEvent('mouseup', Object.assign({ button: 0, buttons: 0 }, common)));
  to.dispatchEvent(new view.PointerEvent('pointerup', Object.assign({ button: 0, buttons: 0 }, common)));
  return true;
})";

std::string_view gesture_script(PointerAction action) {
  switch (action) {
    case PointerAction::hover: return kHoverScript;
    case PointerAction::right_click: return kRightClickScript;
    case PointerAction::double_click: return kDoubleClickScript;
    case PointerAction::scroll: return kScrollScript;
    case PointerAction::drag: return kDragScript;
  }
  // Reached only by a value outside the cases above; a new action needs its own case, or it would
  // run as a hover.
  return kHoverScript;
}

ToolResult refuse(const BrowserError& error) { return browser_refusal_result(error); }

BrowserError error_of(Kind kind, std::string message) { return cdp::browser_error(kind, std::move(message)); }

// This and point_of return null when the target holds another alternative, so callers use them
// both to test and to read.
const std::string* ref_of(const PointerTarget& t) { return std::get_if<std::string>(&t); }
const ViewportPoint* point_of(const PointerTarget& t) { return std::get_if<ViewportPoint>(&t); }

}  // namespace

// Decides from what the ref itself declares; a ref that declares nothing is let through. The
// pointer action covers every gesture, the scroll action only scrolling: a ref declaring just
// scroll passes a scroll but is refused a hover. A declared but empty list refuses everything.
std::optional<BrowserError> undeclared_pointer_action(const RefTarget& target, const std::string& ref, PointerAction action) {
  if (!target.declares_actions) return std::nullopt;
  const bool scroll = action == PointerAction::scroll;
  for (auto a : target.actions) {
    if (a == SemanticAction::pointer || (scroll && a == SemanticAction::scroll)) return std::nullopt;
  }
  return error_of(Kind::browser_action_unavailable, "semantic ref " + ref + " does not declare the " +
                                                        (scroll ? "scroll or pointer" : "pointer") + " action");
}

// Applies to drags only, and expects both refs to be resolved already, as an empty optional is
// read as a coordinate end. Two coordinate pairs pass, since both lie in the tab's viewport. The
// two mixed forms are judged differently: a coordinate origin with a destination ref is refused
// outright, the reverse is allowed for a main-frame ref.
std::optional<BrowserError> drag_frame_refusal(const PointerArgs& args, const std::optional<ActionRef>& origin,
                                               const std::optional<ActionRef>& destination) {
  if (args.action != PointerAction::drag) return std::nullopt;
  if (!origin && destination) {
    return error_of(Kind::browser_wrong_target_refused,
                    "a coordinate drag origin cannot prove it shares a frame with destination_ref; use two refs or "
                    "two coordinate pairs");
  }
  if (origin && destination) {
    const RefTarget& a = origin->target;
    const RefTarget& b = destination->target;
    // All four must agree. Frame kind alone would let two different iframes pass as one, and the
    // identity is compared besides the key so that refs to the same frame slot with different
    // content do not match.
    if (a.frame_kind != b.frame_kind || origin->session_id != destination->session_id || a.frame_key != b.frame_key ||
        a.frame_identity != b.frame_identity) {
      return error_of(Kind::browser_wrong_target_refused,
                      "drag origin and destination refs must belong to the exact same live frame");
    }
  }
  // Viewport coordinates are relative to the main frame, so 30, 40 would mean a different spot
  // inside an iframe's document.
  if (origin && !destination && origin->target.frame_kind != FrameKind::main) {
    return error_of(Kind::browser_wrong_target_refused,
                    "a viewport-coordinate drag destination is only in the same provable frame as a main-frame ref; "
                    "use destination_ref for iframe or OOPIF drag");
  }
  return std::nullopt;
}

namespace {

// The ref made ready for the gesture: looked up, its declared actions
// checked, its frame revalidated.
asio::awaitable<BrowserResult<ActionRef>> resolve_pointer_ref(BrowserEngine& engine, const std::string& session,
                                                              const std::string& target_id, const std::string& tab_id,
                                                              const ValidatedTab& tab, const std::string& ref,
                                                              PointerAction action) {
  // The lambda refers to this coroutine's parameters, so the lookup has to be awaited here, while
  // they are still alive.
  auto resolving = resolve_action_ref(engine, session, target_id, tab_id, tab, ref,
                                      [&](const RefTarget& target) { return undeclared_pointer_action(target, ref, action); });
  co_return co_await std::move(resolving);
}

std::optional<BrowserError> check_trusted_background_posture(BrowserEngine& engine, const ValidatedTab& tab) {
  return trusted_posture_refusal(engine, tab, kPostureAdvice);
}

// The state shared by both routes. It holds references to the engine and the tab, so it must not
// outlive either; an empty `origin` or `destination` means that end was given as coordinates or
// not at all.
struct PointerCall {
  BrowserEngine& engine;
  std::string session, target_id, tab_id;
  PointerArgs args;
  ValidatedTab& tab;
  std::optional<ActionRef> origin, destination;

  [[nodiscard]] std::string word() const { return std::string(pointer_action_word(args.action)); }
  // Uses the ref's own session rather than the tab's, because a ref in a separately attached frame
  // is addressed through that frame's session.
  [[nodiscard]] AddressedNode node(const ActionRef& ref) const {
    return AddressedNode{tab.socket, ref.session_id, ref.target.backend_node_id};
  }
  // The cursor's kinds 0 and 1 are click and typing, so gestures start at 2. This depends on the
  // order of PointerAction's values; reordering them would show the wrong motion.
  [[nodiscard]] std::uint8_t motion_kind() const { return static_cast<std::uint8_t>(args.action) + 2; }
  // Yields no result, so a caller cannot tell whether the cursor moved and the gesture does not
  // depend on it.
  asio::awaitable<void> cursor_at(const std::string& action_session, ViewportPoint point) {
    auto moving = read_viewport_metrics(engine, session, tab.binding, tab.session_id, tab.socket, action_session,
                                         point.x, point.y, motion_kind());
    co_await std::move(moving);
  }

  // Every key is present in every answer, with null where it does not apply. A trusted hover at
  // 10, 20 gives x 10, y 20 and null for to_x, to_y and both deltas.
  [[nodiscard]] object build_pointer_result(std::optional<ViewportPoint> at, std::optional<ViewportPoint> to) const {
    const bool trusted = args.input_route == InputRoute::trusted;
    const bool foreground = args.delivery_mode == contract::InputDeliveryMode::foreground;
    const bool scroll = args.action == PointerAction::scroll;
    auto point = [](const std::optional<ViewportPoint>& p, bool x) {
      return p ? finite_or_null(x ? p->x : p->y) : value(nullptr);
    };
    return object{{"status", "ok"},
                  {"action", word()},
                  {"route", trusted ? "trusted" : "dom_event"},
                  {"delivery_mode", trusted && foreground ? "foreground" : "background"},
                  {"target_id", target_id},
                  {"tab_id", tab_id},
                  {"ref", origin ? value(origin->ref) : value(nullptr)},
                  {"frame", origin ? frame_kind_value(origin->target.frame_kind) : "main"},
                  {"destination_ref", destination ? value(destination->ref) : value(nullptr)},
                  {"x", point(at, true)},
                  {"y", point(at, false)},
                  {"to_x", point(to, true)},
                  {"to_y", point(to, false)},
                  {"delta_x", scroll ? finite_or_null(args.delta_x) : value(nullptr)},
                  {"delta_y", scroll ? finite_or_null(args.delta_y) : value(nullptr)}};
  }
  [[nodiscard]] ToolResult success(std::string text, std::optional<ViewportPoint> at,
                                   std::optional<ViewportPoint> to) const {
    ToolResult r = engine::text_tool_result(std::move(text));
    r.structured = value(build_pointer_result(at, to));
    return r;
  }
};

// Turns the ref's backend node id into a live object handle that a script can run on. Failure of
// the call and a reply without a string objectId are both reported as a stale ref, so the caller
// has one case to handle.
asio::awaitable<BrowserResult<std::string>> resolve_ref_object(AddressedNode node) {
  auto resolving = cdp::call_cdp(node.socket, "DOM.resolveNode", object{{"backendNodeId", node.backend_node_id}},
                                 node.session_id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(error_of(Kind::browser_ref_stale, "the ref's node no longer resolves in the live page"));
  boost::system::error_code ec;
  const value* id = resolved->find_pointer("/object/objectId", ec);
  if (!id || !id->is_string()) {
    co_return std::unexpected(error_of(Kind::browser_ref_stale, "the ref's node has no live object in the page"));
  }
  co_return std::string(id->get_string());
}

// Needs a resolved origin ref, as the script runs on its node; a coordinate origin cannot take
// this route.
asio::awaitable<ToolResult> dom_pointer(PointerCall& c) {
  const AddressedNode origin = c.node(*c.origin);
  auto resolving = resolve_ref_object(origin);
  auto object_id = co_await std::move(resolving);
  if (!object_id) co_return refuse(object_id.error());
  {
    // Only the visible cursor depends on this point. If none can be found the cursor stays put and
    // the gesture still goes ahead, since the script addresses the node and not a position.
    auto centring = scroll_and_center_point(origin);
    if (auto point = co_await std::move(centring)) co_await c.cursor_at(origin.session_id, *point);
  }
  // Stays empty for hover, right click and double click, whose scripts take no parameters.
  array arguments;
  if (c.args.action == PointerAction::scroll) {
    arguments = array{object{{"value", c.args.delta_x}}, object{{"value", c.args.delta_y}}};
  } else if (c.args.action == PointerAction::drag) {
    if (c.destination) {
      auto resolving_to = resolve_ref_object(c.node(*c.destination));
      auto to = co_await std::move(resolving_to);
      if (!to) co_return refuse(to.error());
      // The script takes three positional values, so the unused ones are sent as null. A null is
      // not a number to the script's typeof test, so with a node given no point lookup happens.
      arguments = array{object{{"objectId", *to}}, object{{"value", nullptr}}, object{{"value", nullptr}}};
    } else {
      const ViewportPoint& to = *point_of(c.args.destination);
      arguments = array{object{{"value", nullptr}}, object{{"value", to.x}}, object{{"value", to.y}}};
    }
  }
  // Only the scroll script is async. Without awaitPromise the reply would describe the promise
  // itself, and its false for a target that did not move would never be seen.
  auto calling = cdp::call_cdp(c.tab.socket, "Runtime.callFunctionOn",
                               object{{"objectId", *object_id},
                                      {"functionDeclaration", gesture_script(c.args.action)},
                                      {"arguments", std::move(arguments)},
                                      {"returnByValue", true},
                                      {"awaitPromise", c.args.action == PointerAction::scroll}},
                               origin.session_id);
  auto called = co_await std::move(calling);
  // A page that has gone away gets its own refusal; other call failures are answered as a plain
  // tool error with the protocol's message.
  if (!called) {
    if (auto gone = page_gone_refusal(called.error())) co_return refuse(*gone);
    co_return engine::tool_error_result("synthetic " + c.word() + " failed: " + called.error().message);
  }
  // A script that throws still yields a successful protocol reply, so the exception has to be
  // looked for in its body. Some events may already have been dispatched by then, hence "not
  // proven" instead of "not delivered".
  if (called->is_object() && called->get_object().contains("exceptionDetails")) {
    co_return refuse(error_of(Kind::browser_action_unavailable,
                              "synthetic " + c.word() + " raised a page-side exception and delivery was not proven"));
  }
  boost::system::error_code ec;
  const value* returned = called->find_pointer("/result/value", ec);
  // Only an explicit false counts as a refusal; a missing or non-boolean value does not. Scroll
  // and drag are the only scripts that can return it.
  const bool refused_by_page = returned && returned->is_bool() && !returned->get_bool();
  if (refused_by_page && c.args.action == PointerAction::drag) {
    co_return refuse(error_of(Kind::browser_wrong_target_refused,
                              "the drag destination did not resolve in the origin ref's exact document"));
  }
  if (refused_by_page && c.args.action == PointerAction::scroll) {
    co_return refuse(error_of(Kind::browser_action_unavailable,
                              "the synthetic scroll target did not move, so delivery was not proven"));
  }
  // No coordinates are passed, so x, y, to_x and to_y are null: this route delivers to nodes, not
  // to viewport points.
  co_return c.success("dispatched synthetic " + c.word() + " in " + c.tab_id, std::nullopt, std::nullopt);
}

// Finds the points first, then switches focus emulation on, proves the points again and
// dispatches. The second proof matters because the page can change layout between the first one
// and the input.
asio::awaitable<ToolResult> trusted_pointer(PointerCall& c) {
  // A ref's gesture goes to the session of the ref's frame, a coordinate gesture to the tab's. For
  // a drag between refs, the earlier frame check ensures that one session fits both ends.
  const std::string session = c.origin ? c.origin->session_id : c.tab.session_id;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame.
  // `end_point` must therefore stay a named local for as long as its awaitables run.
  auto end_point = [&](const std::optional<ActionRef>& ref,
                       const PointerTarget& given) -> asio::awaitable<BrowserResult<ViewportPoint>> {
    if (ref) {
      auto proving = scroll_and_prove_ref_point(c.node(*ref));
      co_return co_await std::move(proving);
    }
    // Coordinates are used as given, with no proof, because there is no node to compare them with.
    co_return *point_of(given);
  };
  auto origin_pointing = end_point(c.origin, c.args.origin);
  auto origin_point = co_await std::move(origin_pointing);
  if (!origin_point) co_return refuse(origin_point.error());
  std::optional<ViewportPoint> to;
  if (c.args.action == PointerAction::drag) {
    auto destination_pointing = end_point(c.destination, c.args.destination);
    auto destination_point = co_await std::move(destination_pointing);
    if (!destination_point) co_return refuse(destination_point.error());
    to = *destination_point;
    // Both ends have to be refs for this to matter: a coordinate destination scrolls nothing, so
    // the origin's point still holds. If the origin can no longer be proven after the
    // destination's scroll, the drag is refused before any input.
    if (c.origin && c.destination) {
      // The destination's scroll may have moved the origin.
      auto proving = prove_ref_center_point(c.node(*c.origin));
      origin_point = co_await std::move(proving);
      if (!origin_point) co_return refuse(origin_point.error());
    }
  }
  co_await c.cursor_at(session, *origin_point);
  auto executor = co_await asio::this_coro::executor;
  FocusEmulation emulation(c.tab.socket, session, executor);
  {
    auto enabling = emulation.enable();
    if (auto failed = co_await std::move(enabling)) {
      co_return refuse(error_of(Kind::browser_input_trust_unavailable,
                                "the target tab could not enter CDP focus emulation: " + *failed));
    }
  }
  // Waits on the engine's clock, so a replaced clock controls this pause too. It comes before the
  // second proof, so that layout changes set off by the focus change within those 25 ms are caught
  // by it.
  co_await velmoran::async::sleep(*c.engine.clock, std::chrono::milliseconds(25));
  const std::pair<const std::optional<ActionRef>*, std::optional<ViewportPoint>> ends[] = {
      {&c.origin, *origin_point}, {&c.destination, to}};
  // Ends given as coordinates and a missing destination are skipped. For a hover on a ref just the
  // origin is checked; for a drag between two refs both are, each against the exact point about to
  // be used.
  for (const auto& [ref, point] : ends) {
    if (!*ref || !point) continue;
    auto proving = prove_ref_point(c.node(**ref), *point);
    if (auto proven = co_await std::move(proving); !proven) {
      // Nothing has been dispatched yet, so the proof's error is what gets reported, after
      // emulation has been dealt with.
      emulation.release();
      auto restoring = restore_focus_emulation_on_error(proven.error(), c.tab.socket, session);
      co_return refuse(co_await std::move(restoring));
    }
  }
  auto dispatching = dispatch_trusted_pointer(
      c.tab.socket, session, PointerGesture{c.args.action, *origin_point, to, c.args.delta_x, c.args.delta_y});
  auto dispatched = co_await std::move(dispatching);
  // From here the explicit command below switches emulation off. It is awaited and its result
  // kept, because the answer depends on whether it worked. It is sent even when the dispatch
  // failed, so the tab is not left emulating focus.
  emulation.release();
  auto restoring = cdp::call_cdp(c.tab.socket, "Emulation.setFocusEmulationEnabled", object{{"enabled", false}}, session);
  auto restored = co_await std::move(restoring);
  // Checked before the restore result: if both failed, the dispatch error is the one reported.
  if (!dispatched) {
    co_return refuse(error_of(Kind::browser_input_trust_unavailable, "trusted " + c.word() + " failed (" +
                                                                         dispatched.error().message +
                                                                         "); no synthetic fallback was attempted"));
  }
  // The input was already acknowledged here, so a repeat could perform the gesture twice. The
  // detail object says so in a form a program can read: delivery unknown, retryable false.
  if (!restored) {
    co_return refuse(cdp::with_browser_error_detail(
        error_of(Kind::browser_input_trust_unavailable,
                 "trusted " + c.word() + " was acknowledged but focus emulation could not be restored (" +
                     restored.error().message + "); delivery is unknown and must not be retried automatically"),
        object{{"delivery", "unknown"}, {"retryable", false}}));
  }
  co_return c.success("dispatched trusted " + c.word() + " in " + c.tab_id, *origin_point, to);
}

}  // namespace

// Checks run from cheap to costly: address, session and arguments come before the tab is entered,
// ref syntax and posture before any ref is resolved. Argument and session problems are answered as
// tool errors, later ones mostly as browser refusals.
asio::awaitable<ToolResult> browser_pointer_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                 value arguments) {
  auto address = required_strings(arguments, {"target_id", "tab_id"});
  if (!address) co_return std::move(address.error());
  // Points into `address`, which lives in this coroutine's frame until the call ends.
  const std::string* target_id = &(*address)[0];
  const std::string* tab_id = &(*address)[1];
  auto session = session_scope(scope);
  if (!session) co_return engine::tool_error_result(std::string(kPointerSessionSentence));
  auto args = parse_pointer_args(arguments);
  if (!args) co_return engine::tool_error_result(args.error().full());

  auto entering = enter_bound_tab(engine, *session, *target_id, *tab_id, scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return refuse(bound.error());
  // Refers to the tab inside `bound`, so `bound` has to stay in place until the route has
  // finished.
  PointerCall call{engine, *session, *target_id, *tab_id, std::move(*args), bound->tab, std::nullopt, std::nullopt};
  // Pairs each given end with the slot its resolved ref goes into, so both loops treat origin and
  // destination alike. The pointers lead into `call`, which must not be moved from here on.
  const std::pair<const PointerTarget*, std::optional<ActionRef>*> ends[] = {{&call.args.origin, &call.origin},
                                                                            {&call.args.destination, &call.destination}};
  // A ref that cannot name anything is told as such before any route is judged.
  for (const auto& end : ends) {
    if (const std::string* ref = ref_of(*end.first)) {
      if (auto malformed = malformed_page_ref(*ref)) co_return refuse(*malformed);
    }
  }
  // Synthetic delivery and trusted foreground delivery skip this check: the first does not
  // activate the window, and with the second the caller has accepted that it may.
  if (call.args.input_route == InputRoute::trusted &&
      call.args.delivery_mode == contract::InputDeliveryMode::background) {
    if (auto refused = check_trusted_background_posture(engine, call.tab)) co_return refuse(*refused);
  }
  for (auto [given, resolved] : ends) {
    const std::string* ref = ref_of(*given);
    // A coordinate end leaves its slot empty, which is how the frame check and both routes
    // recognise it.
    if (!ref) continue;
    auto resolving = resolve_pointer_ref(engine, *session, *target_id, *tab_id, call.tab, *ref, call.args.action);
    auto found = co_await std::move(resolving);
    if (!found) co_return refuse(found.error());
    *resolved = std::move(*found);
  }
  // Has to follow the loop: before the refs are resolved, both slots are empty and every drag
  // would pass as coordinates.
  if (auto refused = drag_frame_refusal(call.args, call.origin, call.destination)) co_return refuse(*refused);
  // Awaited in place rather than handed off, since both routes take `call` by reference.
  if (call.args.input_route == InputRoute::dom_event) co_return co_await dom_pointer(call);
  co_return co_await trusted_pointer(call);
}

}  // namespace quv::browser
