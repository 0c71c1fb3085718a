#pragma once

// browser_pointer: hover, right and double click, wheel scroll and drag in a
// bound tab, as trusted DevTools mouse events at proven points or, on
// request, as DOM events synthesised on the ref's element.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_pointer_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                                boost::json::value arguments);

}  // namespace quv::browser
