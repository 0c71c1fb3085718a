#pragma once

// The real pointer moved, and the wheel turned at a screen point without a
// target window (desktop scope): the pointer is put back where it was once
// the wheel events are in. Both block; the tools run them on a blocking
// worker thread. A point outside every screen is refused before any input.

#include <cstdint>

#include "driver/desktop/services.hpp"

namespace quv::desktop {

Result<void> move_pointer(DesktopServices& desktop, std::int32_t x, std::int32_t y);

// `ticks` notches of 120 units: positive up (or right with `horizontal`).
Result<void> wheel_at(DesktopServices& desktop, std::int32_t x, std::int32_t y, std::int32_t ticks, bool horizontal);

// The notches of wheel_at through an input path already attached: the
// pointer goes to the point and back, 20 ms after the notches are in, at
// once when they are not.
Result<void> turn_wheel(DesktopServices& desktop, InputAttachment& input, std::int32_t x, std::int32_t y,
                        std::int32_t ticks, bool horizontal);

}  // namespace quv::desktop
