#pragma once

// The screenshot as a PNG file: IHDR (8-bit RGBA, no interlace), IDAT and
// IEND, nothing else.

#include <string>

#include "driver/vnc/screen.hpp"

namespace quv::vnc {

// Takes the pixels; fails as "cannot encode the screenshot: <why>".
VncResult<std::string> screenshot_png(Screenshot shot);

}  // namespace quv::vnc
