#include "driver/desktop/pointer.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/time.hpp"

namespace quv::desktop {

namespace {

constexpr auto kWheelSettle = std::chrono::milliseconds(20);

}  // namespace

Result<void> move_pointer(DesktopServices& desktop, std::int32_t x, std::int32_t y) {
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
  const auto before = port.pointer_position();
  auto input = port.attach_input(0);
  if (!input) return std::unexpected(std::move(input.error()));
  // Buttons 4 and 5 turn the wheel up and down, 6 and 7 left and right.
  const std::uint8_t button = horizontal ? (ticks > 0 ? 7 : 6) : (ticks > 0 ? 4 : 5);
  std::vector<InputEvent> events{InputEvent::move(x, y)};
  for (std::int32_t n = std::abs(ticks); n > 0; --n) {
    events.push_back(InputEvent::press(button, true));
    events.push_back(InputEvent::press(button, false));
  }
  const std::size_t sent = (*input)->send(events);
  if (sent == events.size()) velmoran::time::wait_blocking(desktop.clock(), kWheelSettle);
  if (before) {
    const InputEvent back = InputEvent::move(before->first, before->second);
    (*input)->send({&back, 1});
  }
  if (sent < events.size()) {
    return velmoran::fail(fmt::format("{} inserted {}/{} wheel events", desktop.words().input_call, sent, events.size()));
  }
  return {};
}

}  // namespace quv::desktop
