#pragma once

// The click marker of a recorded turn: the screenshot with a red cross and
// ring drawn around the point that was acted on, sized from the image's
// width. Marks near an edge pile up on the border rather than being cut.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::desktop {

// `png` must be 8-bit RGB or RGBA; (x, y) in its pixels, inside it. The
// answer is an 8-bit RGBA PNG.
velmoran::Result<std::string> mark_click_point(std::string_view png, double x, double y);

}  // namespace quv::desktop
