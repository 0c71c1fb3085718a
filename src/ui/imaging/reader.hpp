#pragma once

// Reading encoded images safely: the header first (format, size,
// orientation), refused when decoding would need more memory than the
// limit allows, then the pixels in their natural type (8- or 16-bit grey,
// RGB or RGBA, 32-bit float RGBA) with the recorded orientation applied.
// Everything the Qt image plugins read, and OpenEXR.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::ui::imaging {

inline constexpr std::uint64_t kAllocationLimit = 512ull << 20;  // 512 MiB

// The eight orientations a file can record, numbered as EXIF numbers them.
enum class Orientation : std::uint8_t {
  normal = 1,
  mirrored = 2,
  rotated_180 = 3,
  flipped = 4,
  transposed = 5,  // mirrored, then turned 270° clockwise
  rotated_90 = 6,  // clockwise
  transversed = 7,  // mirrored, then turned 90° clockwise
  rotated_270 = 8,
};

// True when showing the picture upright turns it by 90 or 270 degrees.
bool swaps_sides(Orientation o);

struct ImageHeader {
  std::string format;  // "png", "jpeg", "exr", ...
  std::uint32_t width = 0, height = 0;  // as stored
  Orientation orientation = Orientation::normal;
  // The size as shown, after the orientation.
  [[nodiscard]] std::uint32_t shown_width() const { return swaps_sides(orientation) ? height : width; }
  [[nodiscard]] std::uint32_t shown_height() const { return swaps_sides(orientation) ? width : height; }
};

// Encoded bytes opened for QImageReader: the format guessed from the
// content (a MIME type's subtype only a hint), decoding refused past the
// allocation limit. The bytes must outlive it.
class EncodedImage {
 public:
  EncodedImage(std::string_view bytes, std::string_view mime, std::uint64_t allocation_limit);
  EncodedImage(const EncodedImage&) = delete;
  EncodedImage& operator=(const EncodedImage&) = delete;
  QImageReader& reader() { return reader_; }

 private:
  QByteArray data_;
  QBuffer buffer_;
  QImageReader reader_;
};

Result<ImageHeader> read_image_header(std::string_view bytes, std::uint64_t allocation_limit = kAllocationLimit);

// The first frame, upright.
Result<QImage> read_image(std::string_view bytes, std::uint64_t allocation_limit = kAllocationLimit);

}  // namespace velmoran::ui::imaging
