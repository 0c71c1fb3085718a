#pragma once

// check_for_update: the agent's twin of `check-update --json`, its check
// run on the blocking pool.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "driver/engine/tool.hpp"

namespace quv::runtime {

std::unique_ptr<engine::DriverTool> make_check_for_update_tool(boost::asio::any_io_executor blocking);

}  // namespace quv::runtime
