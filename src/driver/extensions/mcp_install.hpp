#pragma once

// The install tool's blocking half: the catalog the daemon was started
// with, verified and inspected, as a plan; with confirmation, installed.

#include <string>

#include "driver/extensions/formats.hpp"

namespace quv::extensions {

struct ToolAnswer {
  std::string message;
  ExtensionPlan plan;
};

inline constexpr std::string_view kCatalogVariable = "QUV_DRIVER_PERCEPTION_CATALOG";

Result<ToolAnswer> install_extension_tool(bool confirm);

}  // namespace quv::extensions
