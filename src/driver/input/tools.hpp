#pragma once

// The input tools: the click family (click, right_click, double_click),
// press_key, hotkey, type_text, scroll and drag, their descriptors, and the
// window-target guard the registry puts around the window-addressed input
// tools.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "driver/engine/tool.hpp"
#include "driver/input/delivery.hpp"

namespace quv::input {

const engine::ToolDescriptor& click_descriptor();
const engine::ToolDescriptor& right_click_descriptor();
const engine::ToolDescriptor& double_click_descriptor();

std::unique_ptr<engine::DriverTool> make_click_tool(InputServices services);
std::unique_ptr<engine::DriverTool> make_right_click_tool(InputServices services);
std::unique_ptr<engine::DriverTool> make_double_click_tool(InputServices services);

// The keyboard, scroll and drag tools and move_cursor's descriptor.
const engine::ToolDescriptor& press_key_descriptor();
const engine::ToolDescriptor& hotkey_descriptor();
const engine::ToolDescriptor& type_text_descriptor();
const engine::ToolDescriptor& scroll_descriptor();
const engine::ToolDescriptor& drag_descriptor();
const engine::ToolDescriptor& move_cursor_descriptor();

std::unique_ptr<engine::DriverTool> make_press_key_tool(InputServices services);
std::unique_ptr<engine::DriverTool> make_hotkey_tool(InputServices services);
std::unique_ptr<engine::DriverTool> make_type_text_tool(InputServices services);
std::unique_ptr<engine::DriverTool> make_scroll_tool(InputServices services);
std::unique_ptr<engine::DriverTool> make_drag_tool(InputServices services);

// A drag's `duration_ms` (500 unless a non-negative integer, at most
// 10000) and `steps` (20 unless a non-negative integer, 1 to 200).
struct DragPace {
  std::uint64_t duration_ms = 500;
  std::uint64_t steps = 20;
};
DragPace drag_pace(const boost::json::value& arguments);

// The agent cursor along a drag's path: n + 1 points from start to end,
// floor(duration / n) apart, the button drawn pressed meanwhile; nothing
// without a label or for a cursor that is not shown.
boost::asio::awaitable<void> drag_cursor_trail(ActionOverlay& overlay, std::string label, double sx, double sy,
                                               double ex, double ey, std::uint64_t duration_ms, std::uint64_t steps);

// Refuses a call whose `pid` and `window_id` do not name one live window of
// that process, before the inner tool runs.
class WindowTargetGuard final : public engine::DecoratedTool {
 public:
  // The owner of a window, none when it is no live window; run on `blocking`.
  using OwnerLookup = std::function<std::optional<std::uint32_t>(std::uint64_t window)>;
  // Why the desktop takes no window-aimed input, or none; run on `blocking`.
  using RefusalLookup = std::function<std::optional<std::string>()>;
  // The desktop's words, for the refusal of a pid out of range.
  using WordsLookup = std::function<const desktop::DesktopWords&()>;
  WindowTargetGuard(std::unique_ptr<engine::DriverTool> inner, OwnerLookup owner, RefusalLookup refusal,
                    WordsLookup words, boost::asio::any_io_executor blocking);
  // The ownership check reads the desktop's windows: a guarded call holds
  // the action lease, never running beside other input.
  [[nodiscard]] bool concurrent_background(const boost::json::value&) const override { return false; }
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  OwnerLookup owner_;
  RefusalLookup refusal_;
  WordsLookup words_;
  boost::asio::any_io_executor blocking_;
};

// The owner lookup of a desktop: none for window 0, a window that is gone
// or one without a process.
std::optional<std::uint32_t> window_owner(desktop::DesktopPort& port, std::uint64_t window);

// The tools of the click family for the registry: each inside the guard,
// the snapshot store's window-target resolution inside that.
std::unique_ptr<engine::DriverTool> guarded_input_tool(std::unique_ptr<engine::DriverTool> tool,
                                                       const InputServices& services);

}  // namespace quv::input
