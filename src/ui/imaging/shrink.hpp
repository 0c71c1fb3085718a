#pragma once

// A pasted image made fit for a model: at most 1568 pixels a side and at
// most 2 MiB, as PNG, else as JPEG. Pure and slow: run it off the UI thread.

#include <string>
#include <string_view>

namespace velmoran::ui::imaging {

inline constexpr int kModelImageSide = 1568;
inline constexpr std::size_t kModelImageBytes = 2u << 20;

struct ShrunkImage {
  std::string bytes;
  std::string mime;  // "image/png", "image/jpeg", or the one given
};

// Never fails: an image it cannot read or write comes back as given.
// Images that fit (a small PNG, JPEG, GIF or WebP) are not decoded at all.
ShrunkImage shrink_image(std::string bytes, std::string mime);

// "image/<subtype>" for a reader's format name ("jpeg", "png", "svg", ...).
std::string mime_of_format(std::string_view format);

}  // namespace velmoran::ui::imaging
