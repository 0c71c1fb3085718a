#pragma once

// `clipboard_read` and `clipboard_write` over the clipboard backend. What
// the clipboard holds is private: every answer says so and none of it is
// logged.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "driver/desktop/clipboard.hpp"
#include "driver/engine/tool.hpp"

namespace quv::tools {

struct ClipboardParts {
  // The backend, started on first use; an error when there is no clipboard.
  std::function<velmoran::Result<std::shared_ptr<desktop::ClipboardBackend>>()> backend;
  boost::asio::any_io_executor blocking;
};

std::unique_ptr<engine::DriverTool> make_clipboard_read_tool(ClipboardParts parts);
std::unique_ptr<engine::DriverTool> make_clipboard_write_tool(ClipboardParts parts);

}  // namespace quv::tools
