#pragma once

// The browser action tools as the engine registers them: each a descriptor
// and the shared browser engine, with the protected-resource answers the
// consent layer asks for the exact tab (or dialog) a call acts on.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "driver/browser/engine.hpp"
#include "driver/engine/tool.hpp"

namespace quv::browser {

// The exact page request a call makes, for the consent layer: its kind
// ("page_dialog_resolution", "navigation", "page_observation" or
// "page_input", by tool), the tab, the binding's identity and the live
// origin; browser_dialog adds its dialog, action, delivery mode and whether
// a prompt text came (never the text). None for a call that names no bound
// tab of its session.
boost::asio::awaitable<engine::ToolOutcome<std::optional<boost::json::value>>> route_page_request(
    BrowserEngine& engine, const engine::HookRequest& request, std::string_view tool);

// Whether the call's tab resolves in its session to a browser the driver
// launched on an isolated profile for it: no user's authenticated tab, so
// the exact-tab consent does not apply.
bool resolve_tab_for_session(BrowserEngine& engine, const engine::HookRequest& request);

engine::ToolDescriptor browser_click_descriptor();
engine::ToolDescriptor browser_dialog_descriptor();

std::unique_ptr<engine::DriverTool> make_browser_click_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_dialog_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_pointer_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_select_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_type_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_set_input_files_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_download_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_navigate_tool(BrowserEngineRef engine);
std::unique_ptr<engine::DriverTool> make_browser_motion_policy_tool(BrowserEngineRef engine);

// Registers the eleven browser tools, in their listed order, over one
// shared browser engine.
void browser_tool_catalogue(engine::ToolRegistry& registry, const BrowserEngineRef& engine);

}  // namespace quv::browser
