#pragma once

// Images as the composer and the transcript show them: tiles sized by the
// image's shape, the tiles of the message being written with their remove
// buttons, and the full-window preview.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/div.hpp"
#include "ui/geometry.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::shell {

// Width over height when both are positive finite numbers; none for an
// image of unknown size (a zero height would divide by zero).
std::optional<float> image_ratio(ui::Size size);
// A tile is 64 px high and 64 px × the ratio (held to 0.5..4) wide; 96 px
// for an unknown size.
inline constexpr float kTileHeight = 64;
float image_preview_width(std::optional<ui::Size> size);
// The element sized as an image tile.
ui::Div image_preview_size(ui::Div element, std::optional<ui::Size> size);

// One image of the message being written.
// `bytes` and `mime` are what a send carries and a draft stores.
struct Attachment {
  std::shared_ptr<ui::RenderImage> image;
  std::optional<ui::Size> size;
  std::uint32_t number = 0;
  std::shared_ptr<const std::string> bytes;
  std::string mime;
};

}  // namespace velmoran::desktop::shell
