#pragma once

// The bound-tab tools that neither point nor type: browser_select chooses
// one option of a native select without opening it, browser_navigate loads
// an http, https or about:blank address, browser_motion_policy asks a
// driver-owned tab to prefer reduced motion.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// The page function that selects; answers {changed, value, label} or
// {refused}.
extern const std::string_view kSelectScript;

engine::ToolDescriptor browser_select_descriptor();
engine::ToolDescriptor browser_navigate_descriptor();
engine::ToolDescriptor browser_motion_policy_descriptor();

// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_select_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                               boost::json::value arguments);
boost::asio::awaitable<engine::ToolResult> browser_navigate_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                                 boost::json::value arguments);
boost::asio::awaitable<engine::ToolResult> browser_motion_policy_call(BrowserEngine& engine,
                                                                      const engine::CallScope* scope,
                                                                      boost::json::value arguments);

}  // namespace quv::browser
