#pragma once

// get_browser_state's snapshot mode: a bound tab read as a semantic outline
// ("semantic_v2") or a DOM-ref list ("dom_refs_v1"), with an optional
// screenshot of its viewport, and the observed tab it attests.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "driver/browser/engine.hpp"
#include "driver/engine/tool.hpp"

namespace quv::browser {

// A browser refusal as a tool's answer.
engine::ToolResult browser_refusal_result(const BrowserError& error);

// The arguments carry a target_id.
bool is_snapshot_request(const boost::json::value& arguments);

boost::asio::awaitable<engine::ToolResult> browser_state_snapshot(BrowserEngine& engine,
                                                                  const engine::CallScope& scope,
                                                                  boost::json::value arguments);

// A bound tab of the call's session with the canonical origin of its live
// top-level document.
struct LiveTab {
  std::string target_id;
  std::string tab_id;
  BrowserBinding binding;
  TabEntry tab;
  std::string origin;
};
// None for a call that names no bound tab of the request's session. For a
// `navigation`, a page held by one in flight is where the tab is loading.
boost::asio::awaitable<engine::ToolOutcome<std::optional<LiveTab>>> prove_live_tab(BrowserEngine& engine,
                                                                                   const engine::HookRequest& request,
                                                                                   bool navigation = false);

// {target_id, tab_id, origin} of the tab's live top-level document; none
// for a call that names no bound tab.
boost::asio::awaitable<engine::ToolOutcome<std::optional<boost::json::value>>> attest_observed_tab(
    BrowserEngine& engine, const engine::HookRequest& request);

}  // namespace quv::browser
