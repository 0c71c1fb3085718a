#include "driver/vnc/png.hpp"

#include "base/picture/picture.hpp"

namespace quv::vnc {

VncResult<std::string> screenshot_png(Screenshot shot) {
  if (shot.width == 0 || shot.height == 0) {
    return failed(VncError::io("cannot encode the screenshot: an image needs a width and a height of at least 1 pixel"));
  }
  velmoran::picture::Picture picture{shot.width, shot.height, 4, std::move(shot.rgba)};
  // Screens are mostly flat colour: the fastest level and the cheap filters
  // take them to almost nothing.
  auto png = velmoran::picture::encode_png(picture, {.compression = 1, .cheap_filters = true});
  if (!png) return failed(VncError::io("cannot encode the screenshot: " + png.error().full()));
  return std::move(*png);
}

}  // namespace quv::vnc
