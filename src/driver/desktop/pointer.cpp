#include "driver/desktop/pointer.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/time.hpp"

namespace quv::desktop {

namespace {

constexpr auto kWheelSettle = std::chrono::milliseconds(20);

// The X server stops the pointer at the edge of the screens, so a point on
// none would be reported as reached while the pointer sits elsewhere.
Result<void> on_a_screen(DesktopPort& port, std::int32_t x, std::int32_t y) {
  const auto monitors = port.monitors();
  if (monitors.empty()) return {};
  std::string screens;
  for (const auto& m : monitors) {
    if (x >= m.left && x < m.right && y >= m.top && y < m.bottom) return {};
    if (!screens.empty()) screens += ", ";
    screens += fmt::format("{}x{} at ({},{})", m.right - m.left, m.bottom - m.top, m.left, m.top);
  }
  return velmoran::fail(fmt::format("({},{}) is outside every screen ({}); nothing was sent. Pick a point on a screen.",
                                    x, y, screens));
}

}  // namespace

Result<void> move_pointer(DesktopServices& desktop, std::int32_t x, std::int32_t y) {
  if (auto on = on_a_screen(desktop.port(), x, y); !on) return on;
  auto input = desktop.port().attach_input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  const InputEvent move = InputEvent::move(x, y);
  if ((*input)->send({&move, 1}) != 1) {
    return velmoran::fail(fmt::format("{} did not move the pointer to ({},{})", desktop.words().input_call, x, y));
  }
  return {};
}

Result<void> wheel_at(DesktopServices& desktop, std::int32_t x, std::int32_t y, std::int32_t ticks, bool horizontal) {
  auto& port = desktop.port();
  if (auto on = on_a_screen(port, x, y); !on) return on;
  auto input = port.attach_input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  return turn_wheel(desktop, **input, x, y, ticks, horizontal);
}

Result<void> turn_wheel(DesktopServices& desktop, InputAttachment& input, std::int32_t x, std::int32_t y,
                        std::int32_t ticks, bool horizontal) {
  const auto before = desktop.port().pointer_position();
  // Buttons 4 and 5 turn the wheel up and down, 6 and 7 left and right.
  const std::uint8_t button = horizontal ? (ticks > 0 ? 7 : 6) : (ticks > 0 ? 4 : 5);
  std::vector<InputEvent> events{InputEvent::move(x, y)};
  for (std::int32_t n = std::abs(ticks); n > 0; --n) {
    events.push_back(InputEvent::press(button, true));
    events.push_back(InputEvent::press(button, false));
  }
  const std::size_t sent = input.send(events);
  if (sent == events.size()) velmoran::time::wait_blocking(desktop.clock(), kWheelSettle);
  if (before) {
    const InputEvent back = InputEvent::move(before->first, before->second);
    input.send({&back, 1});
  }
  if (sent < events.size()) {
    return velmoran::fail(fmt::format("{} inserted {}/{} wheel events", desktop.words().input_call, sent, events.size()));
  }
  return {};
}

}  // namespace quv::desktop
