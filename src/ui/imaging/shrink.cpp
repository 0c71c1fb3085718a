/*
 * Brings image bytes within the side and byte limits while touching them as little as it can. The
 * header is read first, so an image that already fits skips decoding; others are decoded, scaled
 * down if a side is too long, and written as PNG, or as JPEG when no PNG within the limit comes
 * out. Where reading, scaling or both encodings fail, the caller gets the given bytes and type
 * back.
 */
#include "ui/imaging/shrink.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cmath>

#include "ui/imaging/lanczos.hpp"
#include "ui/imaging/reader.hpp"

namespace velmoran::ui::imaging {
namespace {

std::optional<std::string> encode(const QImage& image, const char* format, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (quality >= 0) writer.setQuality(quality);
  if (!writer.write(image)) return std::nullopt;
  return std::string(out.constData(), std::size_t(out.size()));
}

}  // namespace

std::string mime_of_format(std::string_view format) {
  if (format == "jpg") return "image/jpeg";
  if (format == "svg") return "image/svg+xml";
  if (format == "pbm" || format == "pgm" || format == "ppm") return "image/x-portable-anymap";
  return "image/" + std::string(format);
}

ShrunkImage shrink_image(std::string bytes, std::string mime) {
  ShrunkImage unchanged{std::move(bytes), std::move(mime)};
  if (!unchanged.mime.empty() && !unchanged.mime.starts_with("image/")) return unchanged;
  auto header = read_image_header(unchanged.bytes);
  if (!header) return unchanged;
  const std::string& f = header->format;
  // A format outside this list, such as SVG, is re-encoded even when it is small enough.
  const bool kept_format = f == "png" || f == "jpeg" || f == "jpg" || f == "gif" || f == "webp";
  const auto side = std::max(header->shown_width(), header->shown_height());
  if (unchanged.bytes.size() <= kModelImageBytes && kept_format && side <= std::uint32_t(kModelImageSide)) {
    return unchanged;
  }
  auto image = read_image(unchanged.bytes);
  if (!image || image->isNull()) return unchanged;
  QImage picture = std::move(*image);
  if (std::max(picture.width(), picture.height()) > kModelImageSide) {
    // 3136x1000 gives a scale of 0.5 and so 1568x500. A 4000x1 strip would round to a height of 0,
    // which the lower bound of 1 prevents.
    const double scale = double(kModelImageSide) / std::max(picture.width(), picture.height());
    const int w = std::max(1, int(std::lround(picture.width() * scale)));
    const int h = std::max(1, int(std::lround(picture.height() * scale)));
    picture = resize_lanczos3(picture, std::min(w, kModelImageSide), std::min(h, kModelImageSide));
    if (picture.isNull()) return unchanged;
  }
  if (auto png = encode(picture, "png", -1); png && png->size() <= kModelImageBytes) {
    return {std::move(*png), "image/png"};
  }
  // RGB888 has no alpha channel, as JPEG has none.
  if (auto jpeg = encode(picture.convertToFormat(QImage::Format_RGB888), "jpeg", 85)) {
    return {std::move(*jpeg), "image/jpeg"};
  }
  return unchanged;
}

}  // namespace velmoran::ui::imaging
