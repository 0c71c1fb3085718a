#pragma once

// The driver side of one operation a script asks for: the four operations
// that exist only for scripts (get_app, find, wait_for, sleep) and the
// sixteen driver tools a script may call, each through the whole pipeline in
// the session and authorization of the run_script call.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/script/engine.hpp"

namespace quv::script {

// What the operations of one run share.
struct ScriptRun {
  std::shared_ptr<engine::SessionRuntime> runtime;
  const engine::CallScope* scope = nullptr;  // the run_script call's
  std::shared_ptr<velmoran::time::Clock> clock;
  std::optional<std::string> session;  // the caller's own label
  SteadyInstant deadline;
  // Non-text content items of driver call results: the two most recent.
  std::vector<engine::ContentItem> collected;
};

boost::asio::awaitable<HostReply> handle_script_op(std::string op, boost::json::object args, ScriptRun& run);

// The ten action tools, then the six plain ones.
const std::vector<std::string_view>& script_tools();

}  // namespace quv::script
