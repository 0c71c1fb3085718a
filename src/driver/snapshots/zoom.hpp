#pragma once

// The `zoom` tool: a region of a window screenshot captured again at the
// window's native resolution, and the zoom coordinate context it leaves in
// the snapshot the region was read off, through which later `from_zoom`
// pixels map back to the window.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "driver/desktop/capture.hpp"
#include "driver/engine/tool.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::snapshots {

class ZoomTool final : public engine::DriverTool {
 public:
  // The native-resolution capture of a region given in window pixels; it
  // runs on `blocking`.
  using Capture = std::function<velmoran::Result<desktop::ZoomCapture>(const desktop::ZoomCaptureRequest&)>;
  ZoomTool(std::shared_ptr<SnapshotStore> store, Capture capture, boost::asio::any_io_executor blocking);

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override;
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  // The region's capture on the blocking pool; a call that goes away leaves
  // a running capture to finish, its result dropped.
  boost::asio::awaitable<velmoran::Result<velmoran::Result<desktop::ZoomCapture>>> spawn_zoom_capture(
      desktop::ZoomCaptureRequest request) const;

  std::shared_ptr<SnapshotStore> store_;
  Capture capture_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quv::snapshots
