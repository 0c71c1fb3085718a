#pragma once

// browser_pointer: hover, right and double click, wheel scroll and drag in a
// bound tab, as trusted DevTools mouse events at proven points or, on
// request, as DOM events synthesised on the ref's element.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "driver/browser/action_steps.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/pointer_args.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_pointer_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                                boost::json::value arguments);

// A semantic ref must declare pointer, or for a scroll scroll or pointer; a
// DOM ref may take any gesture.
std::optional<BrowserError> undeclared_pointer_action(const RefTarget& target, const std::string& ref,
                                                      PointerAction action);
// A drag's ends must be provably in one frame: two refs of the same live
// frame, a main-frame ref to a point, or two points.
std::optional<BrowserError> drag_frame_refusal(const PointerArgs& args, const std::optional<ActionRef>& origin,
                                               const std::optional<ActionRef>& destination);

}  // namespace quv::browser
