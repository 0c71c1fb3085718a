#pragma once

// browser_click: a page ref or a viewport point clicked with trusted
// DevTools mouse events at a point proven to hit the ref, or, on request, a
// synthetic pointer and mouse sequence dispatched inside the page on the
// ref's element; a dialog the click opened answered at once, else the
// effect judged by a bounded readback of the element's state.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// The page function of the synthetic click; resolves to {pageMutations}.
extern const std::string_view kDomClickScript;

// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_click_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                              boost::json::value arguments);

}  // namespace quv::browser
