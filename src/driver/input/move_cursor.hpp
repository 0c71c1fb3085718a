#pragma once

// The move_cursor tool: with `scope` "desktop" it reads the call strictly
// and moves the operating system's pointer; any other call glides the
// driver's own agent cursor and refuses nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/tool.hpp"

namespace quv::input {

// What the tool moves: the platform's pointer and the agent cursor's overlay.
class PointerPlatform {
 public:
  virtual ~PointerPlatform() = default;
  // Puts the pointer at screen coordinates; the system's error text when it
  // cannot. It may block: the tool calls it on its blocking executor.
  virtual std::optional<std::string> set_cursor_pos(std::int32_t x, std::int32_t y) = 0;
  // The named agent cursor's last position, kept in the cursor registry.
  virtual void record_cursor_position(std::string_view name, double x, double y) = 0;
  // How the pointer is moved, for the action record.
  [[nodiscard]] virtual engine::ActionTransport pointer_transport() const {
    return engine::ActionTransport::windows_set_cursor_pos;
  }
  // Frees the named cursor from whatever it was pinned to.
  virtual void unpin_cursor(std::string_view name) = 0;
  // Glides the named cursor to (x, y); completes when the motion has.
  virtual boost::asio::awaitable<void> animate_cursor_to(std::string name, double x, double y) = 0;
};

// A coordinate as a screen integer: truncated toward zero and clamped to
// the 32-bit range, 0 for what is no number.
std::int32_t screen_coordinate(double v);

class MoveCursorTool final : public engine::DriverTool {
 public:
  // Without `blocking` the pointer is moved on the calling thread.
  explicit MoveCursorTool(std::shared_ptr<PointerPlatform> platform,
                          std::optional<boost::asio::any_io_executor> blocking = std::nullopt);
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override;
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  std::shared_ptr<PointerPlatform> platform_;
  std::optional<boost::asio::any_io_executor> blocking_;
};

}  // namespace quv::input
