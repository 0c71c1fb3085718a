#pragma once

// `parse_visual_regions`: one retained capture of the calling session parsed
// by the contained perception worker into text and icon regions. The tool
// never takes a screenshot and never acts on the desktop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "driver/contract/visual.hpp"
#include "driver/engine/tool.hpp"
#include "driver/perception/client.hpp"
#include "driver/perception/tools/capture_binding.hpp"
#include "driver/snapshots/captures.hpp"

namespace quv::perception::tools {

struct VisualRegionParts {
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures;
  CaptureBindingCallback binding;
  std::shared_ptr<PerceptionClientCell> clients;
  boost::asio::any_io_executor blocking;  // where the client is resolved
};

// The error result of a failed parse: its message as the text, the error
// as the structured content.
engine::ToolResult visual_parse_error_result(const contract::VisualParseError& error);

// Stops the program when the catalogue has no entry for the tool.
std::unique_ptr<engine::DriverTool> make_parse_visual_regions_tool(VisualRegionParts parts);

}  // namespace quv::perception::tools
