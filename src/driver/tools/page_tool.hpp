#pragma once

// `page`: the read-only page tool for browsers and web views the typed
// browser tools do not reach. It checks its arguments in a fixed order,
// refuses the page-changing actions it once had, and reads through the
// desktop's page reads.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "driver/desktop/port.hpp"
#include "driver/engine/tool.hpp"

namespace quv::tools {

struct PageParts {
  std::function<std::shared_ptr<desktop::DesktopPort>()> port;
  boost::asio::any_io_executor blocking;
};

std::unique_ptr<engine::DriverTool> make_page_tool(PageParts parts);

}  // namespace quv::tools
