#pragma once

// Pictures in memory and the codecs around them: the format told by a
// file's first bytes, its size read from its header, decoding to 8-bit
// pixels, the orientation its EXIF data records, turning it upright,
// Lanczos3 resampling, and PNG and JPEG encoding. All of it blocks.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmoran::picture {

enum class PictureFormat : std::uint8_t { png, jpeg, gif, webp, bmp, psd, hdr, pnm };

// 8 bits per channel, rows top down; 1 to 4 channels (grey, grey and
// alpha, RGB, RGBA).
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

struct PictureSize {
  int width = 0;
  int height = 0;
};

// An unsigned integer of `width` bytes (at most 4) of a file header, at an
// offset the caller has checked.
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width = 4);
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width = 4);

// The format that a file's first 16 bytes name, of those that decode here.
std::optional<PictureFormat> recognise_picture(std::string_view bytes);

// The size a header gives, without decoding the pixels.
std::optional<PictureSize> picture_size(std::string_view bytes, PictureFormat format);

// Fails for a picture it cannot read (an animated WebP among them).
Result<Picture> decode_picture(std::string_view bytes, PictureFormat format);

// The EXIF orientation (1 to 8) recorded in a JPEG, PNG or WebP file; 1
// when there is none.
int exif_orientation(std::string_view bytes, PictureFormat format);
Picture turn_upright(Picture picture, int orientation);

Picture resize_lanczos3(const Picture& picture, int width, int height);
// Bilinear: softer than Lanczos3, without its ringing at sharp edges.
Picture resize_triangle(const Picture& picture, int width, int height);

struct PngOptions {
  std::size_t budget = SIZE_MAX;  // given up as soon as it would exceed this many bytes
  int compression = -1;           // zlib's level, 0 to 9; -1 its default
  bool bgr = false;               // the pixels are in blue, green, red (alpha) order
  // Each row's filter chosen among the three cheap ones (none, sub, up)
  // rather than all five: screenshots encode several times faster.
  bool cheap_filters = false;
};

// PNG, given up as soon as it would exceed `budget` bytes.
Result<std::string> encode_png(const Picture& picture, std::size_t budget);
Result<std::string> encode_png(const Picture& picture, const PngOptions& options);
// The size in a PNG's header after its signature and IHDR checks, without
// decoding: "PNG data too small", "not a PNG: signature mismatch", "not a
// PNG: missing IHDR chunk".
Result<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view png);
// A PNG's size and the bytes per pixel of its decoded form (palettes and
// narrow samples widened to 8 bits, 16-bit samples kept, a transparency
// chunk adding alpha), read from the chunks before the image data under a
// decoder limited to `max_side` pixels a side and `max_allocation` bytes;
// a failure carries the decoder's own text. The pixels are not decoded.
struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_pixel = 0;
};
Result<PngLayout> read_png_layout(std::string_view png, std::uint32_t max_side, std::size_t max_allocation);
// Whether the point lies inside a PNG that a decoder limited to 512 MiB of
// pixels would read: finite, 0 <= x < width and 0 <= y < height. Reads the
// header and frame information only.
bool png_contains_point(std::string_view png, double x, double y);
// The PNG shrunk with Lanczos3 so that its longer side is at most
// `max_edge`, its aspect kept; within the bound (or for 0) the bytes as
// they are. Only 8-bit RGB and RGBA are resized: another colour type fails
// as "unsupported color type for resize: <name>".
Result<std::string> downscale_png(std::string_view png, std::uint32_t max_edge);
// The name of a PNG header's colour type and bit depth ("grayscale8", "rgb8",
// "indexed8", "grayscale_alpha8", "rgba8", with 16 for 16 bits, ...).
std::string png_color_type_name(std::uint8_t color_type, std::uint8_t bit_depth);
// JPEG of a 3-channel picture (to_rgb makes one).
Result<std::string> encode_jpeg(const Picture& rgb, int quality);
// The picture as 3 channels: grey made RGB, alpha dropped.
Picture to_rgb(const Picture& picture);

}  // namespace velmoran::picture
