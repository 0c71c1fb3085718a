#include "driver/desktop/click_marker.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/picture/picture.hpp"
#include "driver/desktop/capture.hpp"

namespace quv::desktop {

namespace {

using velmoran::fail;
namespace picture = velmoran::picture;

std::string_view colour_type_name(int type) {
  switch (type) {
    case 0: return "Grayscale";
    case 2: return "Rgb";
    case 3: return "Indexed";
    case 4: return "GrayscaleAlpha";
    case 6: return "Rgba";
    default: return "Unknown";
  }
}

}  // namespace

velmoran::Result<std::string> mark_click_point(std::string_view png, double x, double y) {
  auto size = velmoran::picture::png_dimensions(png);
  if (!size) return std::unexpected(size.error());
  // The header's bit depth and colour type, before any decoder widens them.
  if (png.size() < 26) return fail("PNG data too small");
  const int depth = static_cast<unsigned char>(png[24]);
  const int type = static_cast<unsigned char>(png[25]);
  if (depth != 8 || (type != 2 && type != 6)) {
    return fail(std::string("unsupported color type for crosshair: ") + std::string(colour_type_name(type)) +
                (depth != 8 ? std::to_string(depth) : std::string()));
  }
  auto decoded = picture::decode_picture(png, picture::PictureFormat::png);
  if (!decoded) return std::unexpected(decoded.error());
  const int channels = type == 6 ? 4 : 3;
  const auto W = static_cast<std::size_t>(decoded->width), H = static_cast<std::size_t>(decoded->height);
  if (decoded->channels != channels || decoded->pixels.size() < W * H * channels) {
    return fail(channels == 4 ? "invalid RGBA buffer" : "invalid RGB buffer");
  }
  picture::Picture rgba{decoded->width, decoded->height, 4, std::vector<std::uint8_t>(W * H * 4)};
  for (std::size_t i = 0; i < W * H; ++i) {
    for (int k = 0; k < channels; ++k) rgba.pixels[i * 4 + k] = decoded->pixels[i * channels + k];
    if (channels == 3) rgba.pixels[i * 4 + 3] = 255;
  }
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= static_cast<double>(W) ||
      y >= static_cast<double>(H)) {
    return fail("click point is outside the retained image");
  }
  const double width = static_cast<double>(W);
  const auto R = static_cast<long>(std::max(width / 80, 6.0));
  const auto A = static_cast<long>(std::max(width / 40, 12.0));
  const auto T = static_cast<long>(std::max(width / 400, 1.5));
  const auto cx = static_cast<long>(x), cy = static_cast<long>(y);
  const auto paint = [&](long px, long py) {
    const auto col = static_cast<std::size_t>(std::clamp(px, 0L, static_cast<long>(W) - 1));
    const auto row = static_cast<std::size_t>(std::clamp(py, 0L, static_cast<long>(H) - 1));
    std::uint8_t* p = &rgba.pixels[(row * W + col) * 4];
    p[0] = 255;
    p[1] = 26;
    p[2] = 26;
    p[3] = 242;
  };
  for (long i = 0; i <= T; ++i) {
    const long o = i - T / 2;
    for (long k = -A; k <= A; ++k) {
      paint(cx + k, cy + o);
      paint(cx + o, cy + k);
    }
  }
  const long N = std::max(12 * R, 48L);
  for (long k = 0; k < N; ++k) {
    const double theta = static_cast<double>(k) * 2 * std::numbers::pi / static_cast<double>(N);
    const auto px = static_cast<long>(std::cos(theta) * static_cast<double>(R) + static_cast<double>(cx));
    const auto py = static_cast<long>(std::sin(theta) * static_cast<double>(R) + static_cast<double>(cy));
    for (long j = 0; j <= T; ++j) {
      const long o = j - T / 2;
      paint(px + o, py + o);
      paint(px + o + 1, py + o);
    }
  }
  return picture::encode_png(rgba, picture::PngOptions{.compression = 1});
}

}  // namespace quv::desktop
