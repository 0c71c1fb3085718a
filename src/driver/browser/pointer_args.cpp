/*
 * Publishes the schema of the browser_pointer tool and reads a call's JSON arguments into one
 * PointerArgs or one error sentence. BrowserPointerInput serves the schema alone; the call's
 * values come from parse_pointer_args, which reads the raw JSON member by member. That function
 * uses parse_ref_or_point twice, for the origin and for the drag destination, then checks the
 * rules that tie members together. Checks run in a fixed order and the first one to fail decides
 * the message. The target, tab and session ids are described in the schema but not read here.
 */
#include "driver/browser/pointer_args.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>

#include "base/json_tree.hpp"
#include "driver/browser/tools.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// For the schema of `action`.
constexpr auto json_enum(PointerAction) {
  // The words stand in enumerator order, hover first and drag last, like the table behind
  // pointer_action_word. The parser compares input with that other table, so a word changed in one
  // place only would make the schema offer what the parser refuses.
  return contract::contract_enum<PointerAction, 5>({"hover", "right_click", "double_click", "scroll", "drag"});
}

namespace {

constexpr std::string_view kDescription =
    "Perform hover, right-click, double-click, scroll, or drag in an exactly-bound browser tab. Semantic refs must "
    "declare pointer for hover, right-click, double-click, and drag; scroll accepts a scroll or pointer capability. "
    "The trusted route uses CDP Input events and refuses if standalone background posture cannot be preserved. The "
    "explicit dom_event route requires a page ref and synthesizes full-background DOM events. Never activates or "
    "brings a tab to the foreground.";

// The schema's defaulted() entry takes the address of a function, so the default route is wrapped
// in one. It has to agree with the initialisers of input_route here and in PointerArgs.
InputRoute trusted_route() { return InputRoute::trusted; }

// The input's table, for its schema; the call reads the members with its own
// texts.
struct BrowserPointerInput {
  std::string target_id, tab_id, session;
  PointerAction action{};
  InputRoute input_route = InputRoute::trusted;
  contract::InputDeliveryMode delivery_mode = contract::InputDeliveryMode::background;
  std::optional<std::string> ref;
  std::optional<double> x, y;
  std::optional<std::string> destination_ref;
  std::optional<double> to_x, to_y, delta_x, delta_y;
  static constexpr std::string_view json_name = "BrowserPointerInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserPointerInput;
  // Only the two ids and the action are marked required. Rules across members, such as ref or x/y
  // but not both, appear as description text and are enforced by parse_pointer_args, so a change
  // to either needs the other.
  static constexpr auto json_fields = std::tuple{
      contract::required("target_id", &S::target_id).describe("Opaque target id minted by get_browser_state."),
      contract::required("tab_id", &S::tab_id).describe("Opaque tab id minted by get_browser_state."),
      browser_session_property_schema(&S::session),
      contract::required("action", &S::action)
          .describe("Pointer gesture. scroll needs delta_x or delta_y; drag needs destination_ref or to_x/to_y."),
      velmoran::json::defaulted("input_route", &S::input_route, &trusted_route)
          .describe("trusted sends CDP Input events; dom_event synthesizes DOM events in the page and requires ref."),
      velmoran::json::defaulted("delivery_mode", &S::delivery_mode, &background_delivery)
          .describe(kTrustedDeliveryModeText),
      contract::optional("ref", &S::ref).describe("Origin page ref. Alternative to x/y."),
      contract::optional("x", &S::x).describe("Origin viewport x in CSS pixels."),
      contract::optional("y", &S::y).describe("Origin viewport y in CSS pixels."),
      contract::optional("destination_ref", &S::destination_ref)
          .describe("Drag destination page ref in the exact same frame."),
      contract::optional("to_x", &S::to_x).describe("Drag destination viewport x in CSS pixels."),
      contract::optional("to_y", &S::to_y).describe("Drag destination viewport y in CSS pixels."),
      contract::optional("delta_x", &S::delta_x).describe("Horizontal scroll delta in CSS pixels."),
      contract::optional("delta_y", &S::delta_y).describe("Vertical scroll delta in CSS pixels.")};
};

}  // namespace

engine::ToolDescriptor browser_pointer_descriptor() {
  return browser_action_descriptor<BrowserPointerInput>("browser_pointer", kDescription);
}

// Tells three outcomes apart: a ref, a point, or neither, which is no error here because the
// caller knows whether a target is required. The key names are parameters so that the messages
// name the members the client sent, x/y or to_x/to_y.
velmoran::Result<PointerTarget> parse_ref_or_point(const value& arguments, std::string_view r,
                                                              std::string_view x_key, std::string_view y_key) {
  if (!arguments.is_object()) return NoPointerTarget{};
  const auto ref = input::string_arg(arguments, r);
  const auto x = input::number_arg(arguments, x_key);
  const auto y = input::number_arg(arguments, y_key);
  // Runs before the ref is looked at, so half a pair fails even next to a valid ref: ref with x=10
  // and no y gets this message, not the "not both" one.
  if (x.has_value() != y.has_value()) {
    return velmoran::fail("pass both " + std::string(x_key) + " and " + std::string(y_key) + ", or neither");
  }
  // Testing x is enough, since the check above has shown that y is present too.
  if (x) {
    if (!std::isfinite(*x) || !std::isfinite(*y)) {
      return velmoran::fail(std::string(x_key) + " and " + std::string(y_key) + " must be finite numbers");
    }
    if (ref) {
      return velmoran::fail("pass either " + std::string(r) + " or " + std::string(x_key) + "/" + std::string(y_key) +
                             ", not both");
    }
    return ViewportPoint{*x, *y};
  }
  if (ref) return *ref;
  return NoPointerTarget{};
}

// Parses in steps, each returning its own error sentence. Both targets are read before the rules
// on route and action, because those rules depend on which kind of target was found.
velmoran::Result<PointerArgs> parse_pointer_args(const value& arguments) {
  const value* action = arguments.is_object() ? arguments.get_object().if_contains("action") : nullptr;
  if (!action || !action->is_string()) return velmoran::fail("missing required string field: action");
  PointerArgs args;
  bool known = false;
  // Matches exactly and with case against pointer_action_word, so "Hover" is refused. The words
  // differ from each other, so at most one pass sets the action and the loop needs no break.
  for (auto a : {PointerAction::hover, PointerAction::right_click, PointerAction::double_click, PointerAction::scroll,
                 PointerAction::drag}) {
    if (action->get_string() == pointer_action_word(a)) {
      args.action = a;
      known = true;
    }
  }
  if (!known) {
    return velmoran::fail("action must be hover, right_click, double_click, scroll, or drag, got " +
                           quoted_literal(action->get_string()));
  }
  auto route = parse_input_route(arguments);
  if (!route) return std::unexpected(route.error());
  args.input_route = *route;
  auto delivery = parse_browser_delivery_mode(arguments);
  if (!delivery) return std::unexpected(delivery.error());
  // The word is folded into two values: "foreground" gives foreground, and whatever else the
  // parser let through gives background.
  args.delivery_mode = *delivery == "foreground" ? contract::InputDeliveryMode::foreground
                                                  : contract::InputDeliveryMode::background;
  auto origin = parse_ref_or_point(arguments, "ref", "x", "y");
  if (!origin) return std::unexpected(origin.error());
  args.origin = std::move(*origin);
  // Each action needs an origin, scroll included: the wheel event is sent at a point too.
  if (std::holds_alternative<NoPointerTarget>(args.origin)) {
    return velmoran::fail("browser_pointer needs a ref or x/y coordinates");
  }
  auto destination = parse_ref_or_point(arguments, "destination_ref", "to_x", "to_y");
  if (!destination) return std::unexpected(destination.error());
  args.destination = std::move(*destination);
  // The origin is a ref or a point by now, so finding a point means there is no ref. The
  // destination is not restricted here: a dom_event drag from a ref to to_x/to_y passes this
  // check.
  if (args.input_route == InputRoute::dom_event && std::holds_alternative<ViewportPoint>(args.origin)) {
    return velmoran::fail("input_route=dom_event requires a ref");
  }
  const bool drag = args.action == PointerAction::drag;
  const bool has_destination = !std::holds_alternative<NoPointerTarget>(args.destination);
  if (drag && !has_destination) return velmoran::fail("action=drag requires destination_ref or to_x/to_y");
  if (!drag && has_destination) {
    return velmoran::fail("destination_ref and to_x/to_y are valid only for action=drag");
  }
  // A missing delta counts as 0, so a scroll with just delta_y=120 becomes (0, 120). The default
  // also hides whether the member was sent, which is why the last check goes back to the JSON.
  args.delta_x = input::number_arg(arguments, "delta_x").value_or(0);
  args.delta_y = input::number_arg(arguments, "delta_y").value_or(0);
  if (!std::isfinite(args.delta_x) || !std::isfinite(args.delta_y)) {
    return velmoran::fail("delta_x and delta_y must be finite numbers");
  }
  const bool scroll = args.action == PointerAction::scroll;
  if (scroll && args.delta_x == 0 && args.delta_y == 0) {
    return velmoran::fail("action=scroll requires a non-zero delta_x or delta_y");
  }
  // The arguments are known to be an object here, because the action was found in them at the top.
  const auto& o = arguments.get_object();
  // Looks at the presence of the key, not its value: a hover with delta_x=0 is refused as well.
  if (!scroll && (o.contains("delta_x") || o.contains("delta_y"))) {
    return velmoran::fail("delta_x and delta_y are valid only for action=scroll");
  }
  return args;
}

}  // namespace quv::browser
