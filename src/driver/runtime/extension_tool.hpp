#pragma once

// install_extension: preview, then with confirm=true install, the
// perception extension from the catalog the daemon was started with.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "driver/engine/tool.hpp"

namespace quv::runtime {

std::unique_ptr<engine::DriverTool> make_install_extension_tool(boost::asio::any_io_executor blocking);

}  // namespace quv::runtime
