#pragma once

// What one command does over an open connection: take the whole screen,
// click one point, or type one line followed by Return.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "driver/vnc/handshake.hpp"

namespace quv::vnc {

struct Screenshot {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4: red, green, blue, alpha
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// A non-incremental FramebufferUpdateRequest for the whole screen.
VncResult<void> request_full_update(VncConnection& connection);

// Reads updates until every pixel has arrived once, within the connection's
// time limit (checked between messages, on `now`). A DesktopSize rectangle
// starts over at the new size and is the size reported.
VncResult<Screenshot> capture_screen(VncConnection& connection, const SteadyNow& now = std::chrono::steady_clock::now);

// Moves to the point, waits 100 ms, presses and releases the left button.
VncResult<void> click_at(VncConnection& connection, std::uint16_t x, std::uint16_t y);

// A press and release of each character's key, then of Return. A control
// character other than Tab refuses the whole text before anything is sent.
VncResult<void> type_line(VncConnection& connection, std::string_view text);

// The keysym a character is typed with, or 0 for a refused one.
std::uint32_t keysym_for(char32_t c);

}  // namespace quv::vnc
