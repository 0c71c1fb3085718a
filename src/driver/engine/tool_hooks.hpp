#pragma once

// The steps a few tools add to the pipeline, at the stages where they
// matter. The pipeline runs a hook when the tool's traits carry it; every
// other tool goes through the stages alone.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

#include "driver/engine/tool.hpp"

namespace quv::engine {

struct CallState;

struct ToolHooks {
  // With the argument checks, before protected admission: the tool's own
  // refusal of its arguments (set_config's retired and operator-only keys).
  std::optional<ToolResult> (*refuse_arguments)(const CallState&) = nullptr;
  // Before the session is resolved: a lease of the tool's own (type_text's
  // typing lane).
  std::optional<ToolResult> (*claim_lease)(CallState&) = nullptr;
  // Right before the tool runs (launch_app's snapshot of running apps).
  boost::asio::awaitable<void> (*before_run)(CallState&) = nullptr;
  // Whether the recorder may capture the screen (not for an existing
  // browser profile); absent: yes.
  bool (*captures_screen)(const CallState&) = nullptr;
  // Once the tool has run, with its result before any output check
  // (launch_app's launch grant, the desktop capture scale).
  boost::asio::awaitable<void> (*after_run)(CallState&, const ToolResult&) = nullptr;
};

// set_config's retired key ("capture_scope") and the keys only whoever runs
// the driver sets: the refusal, or none.
std::optional<ToolResult> set_config_key_refusal(const boost::json::object& arguments);

// The hooks of a tool by its canonical name, or none.
const ToolHooks* hooks_of(std::string_view tool);

}  // namespace quv::engine
