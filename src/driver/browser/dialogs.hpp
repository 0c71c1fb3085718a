#pragma once

// Page-owned JavaScript dialogs: the summary a blocked action hands the
// agent, the input command that returns early when its event opens a
// dialog, and browser_dialog's inspect, accept and dismiss.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// {"present": true, "kind", "dialog_id", "resolvable"}.
boost::json::object dialog_summary(const cdp::PendingDialog& dialog);
// What a click answers when its handler opened a dialog.
boost::json::object dialog_escalation();

// A command's reply, or the dialog of `target_id` that opened while it was
// pending (checked every 25 ms on `clock`); an abandoned command's late
// reply is dropped.
struct WatchedCommand {
  std::optional<velmoran::Result<boost::json::value>> reply;
  std::optional<cdp::PendingDialog> dialog;
};
boost::asio::awaitable<WatchedCommand> send_watching_dialog(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                                            std::string target_id, std::string method,
                                                            boost::json::value params, std::string session_id);

boost::asio::awaitable<engine::ToolResult> browser_dialog_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                               boost::json::value arguments);

}  // namespace quv::browser
