/*
 * Decodes OpenEXR images held in memory through OpenEXR's RGBA interface. Both readers go through
 * with_exr, which wraps the bytes in a stream, opens the file, has extent_of check the size
 * against the limit, and then runs the reader's lambda. The size check comes before the pixel
 * buffers are allocated, so an oversized claim in the header ends in an error.
 */
#include "ui/imaging/exr.hpp"

#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::ui::imaging {
namespace {

// The encoded bytes as an OpenEXR input stream.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(std::string_view bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    // OpenEXR expects a failed read to throw; with_exr turns the exception into an error result.
    if (n < 0 || pos_ + std::uint64_t(n) > bytes_.size()) throw std::runtime_error("the file ends early");
    std::memcpy(c, bytes_.data() + pos_, std::size_t(n));
    pos_ += std::uint64_t(n);
    return pos_ < bytes_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }

 private:
  std::string_view bytes_;
  std::uint64_t pos_ = 0;
};

// Filled in by extent_of, so both sides are above zero and fit an int, which the casts in read_exr
// rely on.
struct Extent {
  std::uint32_t width, height;
  bool alpha;
};

// The data window's size, refused when the half input and float output
// buffers together would pass the limit.
Result<Extent> extent_of(Imf::RgbaInputFile& file, std::uint64_t limit) {
  const Imath::Box2i window = file.dataWindow();
  // Both corners belong to the window, hence the + 1: from -1 to 1 is 3 pixels. The 64-bit type
  // keeps the subtraction of far-apart corners from overflowing.
  const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
  const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
  if (w <= 0 || h <= 0) return fail("the image has no pixels");
  // A float output row takes 16 bytes a pixel, and its length must fit an int. These bounds also
  // keep the product below within 64 bits.
  if (w > INT32_MAX / 16 || h > INT32_MAX) return fail("the image is too large to decode");
  // 8 bytes of half input plus 16 of float output: a 3 × 2 image needs 6 × 24 = 144 bytes.
  const std::uint64_t need = std::uint64_t(w) * std::uint64_t(h) * (sizeof(Imf::Rgba) + 16);
  if (need > limit) {
    return fail("the image is too large to decode: it needs " + std::to_string(need >> 20) + " MiB");
  }
  return Extent{std::uint32_t(w), std::uint32_t(h), (file.channels() & Imf::WRITE_A) != 0};
}

}  // namespace

bool is_exr(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x76\x2f\x31\x01", 4); }

namespace {

// Opens the file and measures it, then f(file, extent); OpenEXR's
// exceptions become errors that begin with `failure`.
template <class F>
auto with_exr(std::string_view bytes, std::uint64_t limit, const char* failure, F f) -> decltype(f(
    std::declval<Imf::RgbaInputFile&>(), std::declval<const Extent&>())) {
  try {
    // Declared before the file, which refers to it, so that it is destroyed after it.
    MemoryStream stream(bytes);
    Imf::RgbaInputFile file(stream, 1);
    auto extent = extent_of(file, limit);
    if (!extent) return std::unexpected(extent.error());
    return f(file, *extent);
  } catch (const std::exception& e) {
    return fail(std::string(failure) + ": " + e.what());
  }
}

}  // namespace

Result<ImageHeader> read_exr_header(std::string_view bytes, std::uint64_t allocation_limit) {
  return with_exr(bytes, allocation_limit, "the image header could not be read",
                  [](Imf::RgbaInputFile&, const Extent& extent) -> Result<ImageHeader> {
                    return ImageHeader{"exr", extent.width, extent.height, Orientation::normal};
                  });
}

Result<QImage> read_exr(std::string_view bytes, std::uint64_t allocation_limit) {
  return with_exr(bytes, allocation_limit, "the image could not be decoded",
                  [](Imf::RgbaInputFile& file, const Extent& extent) -> Result<QImage> {
    const Imath::Box2i window = file.dataWindow();
    const std::size_t w = extent.width, h = extent.height;
    std::vector<Imf::Rgba> pixels(w * h);
    // OpenEXR finds pixel (x, y) at base + x + y * w, in window coordinates, so the base is moved
    // back to put the window's first corner at pixels[0]. With the corner at (10, 5) and w = 4 the
    // base is data - 30, and 10 + 5 * 4 brings it back to 0.
    file.setFrameBuffer(pixels.data() - window.min.x - window.min.y * std::ptrdiff_t(w), 1, w);
    file.readPixels(window.min.y, window.max.y);
    QImage image(int(w), int(h), extent.alpha ? QImage::Format_RGBA32FPx4_Premultiplied : QImage::Format_RGBX32FPx4);
    if (image.isNull()) return fail("the image is too large to decode");
    for (std::size_t y = 0; y < h; ++y) {
      auto* out = reinterpret_cast<float*>(image.scanLine(int(y)));
      for (std::size_t x = 0; x < w; ++x) {
        const Imf::Rgba& p = pixels[y * w + x];
        out[4 * x] = p.r;
        out[4 * x + 1] = p.g;
        out[4 * x + 2] = p.b;
        // The RGBX format still has a fourth float, which must hold 1.
        out[4 * x + 3] = extent.alpha ? float(p.a) : 1.f;
      }
    }
    return image;
  });
}

}  // namespace velmoran::ui::imaging
