#pragma once

// What an MCP client sees of browser_pointer, and the reading of its
// arguments into one gesture or one argument-error sentence.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/input_point.hpp"
#include "driver/browser/pointer_events.hpp"
#include "driver/engine/tool.hpp"

namespace quv::browser {

struct NoPointerTarget {
  friend bool operator==(const NoPointerTarget&, const NoPointerTarget&) = default;
};
// None, a page ref (as given), or a finite viewport point.
using PointerTarget = std::variant<NoPointerTarget, std::string, ViewportPoint>;

struct PointerArgs {
  PointerTarget origin;
  PointerTarget destination;
  double delta_x = 0, delta_y = 0;
  InputRoute input_route = InputRoute::trusted;
  contract::InputDeliveryMode delivery_mode = contract::InputDeliveryMode::background;
  PointerAction action = PointerAction::hover;
};

engine::ToolDescriptor browser_pointer_descriptor();

// The keys of a ref and of its alternative point.
velmoran::Result<PointerTarget> parse_ref_or_point(const boost::json::value& arguments, std::string_view r,
                                                              std::string_view x, std::string_view y);
velmoran::Result<PointerArgs> parse_pointer_args(const boost::json::value& arguments);

}  // namespace quv::browser
