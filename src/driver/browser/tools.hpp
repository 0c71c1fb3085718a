#pragma once

// browser_prepare and get_browser_state's bind mode, over one browser engine.

#include <memory>

#include "base/result.hpp"
#include "driver/browser/engine.hpp"
#include "driver/engine/tool.hpp"

namespace quv::browser {

std::unique_ptr<engine::DriverTool> make_browser_prepare_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_get_browser_state_tool(BrowserEngineRef engine);

// "background" or "foreground" (any letter case), absent or not a string:
// background; anything else is refused with a sentence.
velmoran::Result<std::string> parse_browser_delivery_mode(const boost::json::value& arguments);

// Binds the native window (pid, window) of the session to one page target.
boost::asio::awaitable<BrowserResult<BrowserBinding>> bind_native_window(BrowserEngine& engine, std::string session,
                                                                         std::optional<std::string> transport,
                                                                         std::int64_t pid, std::uint64_t window,
                                                                         std::optional<PermissionMode> mode);

}  // namespace quv::browser
