#pragma once

// The app tools: launch_app, list_apps, kill_app and check_permissions.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/desktop/port.hpp"
#include "driver/engine/tool.hpp"

namespace quv::apps {

struct AppToolParts {
  // The desktop, connected by the first call that needs it.
  std::function<std::shared_ptr<desktop::DesktopPort>()> desktop;
  boost::asio::any_io_executor blocking;
  // The folders of desktop entries; empty: the XDG ones of the moment.
  std::function<std::vector<std::filesystem::path>()> application_folders;
};

std::unique_ptr<engine::DriverTool> make_launch_app_tool(AppToolParts parts);
std::unique_ptr<engine::DriverTool> make_list_apps_tool(AppToolParts parts);
std::unique_ptr<engine::DriverTool> make_kill_app_tool(AppToolParts parts);
std::unique_ptr<engine::DriverTool> make_check_permissions_tool(AppToolParts parts);

}  // namespace quv::apps
