/*
 * Reads encoded images from memory, first the header and then the pixels. read_image_header sends
 * OpenEXR data to its own reader and the rest to Qt, and works out the memory needed for decoding
 * before any is decoded. read_image relies on that check, then opens the bytes again and decodes
 * them with the orientation applied. EncodedImage ties together the byte view, the buffer and the
 * Qt reader that such a read needs.
 */
#include "ui/imaging/reader.hpp"

#include <QImageIOHandler>
#include <QPixelFormat>

#include <algorithm>
#include <climits>

#include "ui/imaging/exr.hpp"

namespace velmoran::ui::imaging {
namespace {

Orientation orientation_of(QImageIOHandler::Transformations t) {
  switch (int(t)) {
    case QImageIOHandler::TransformationMirror: return Orientation::mirrored;
    case QImageIOHandler::TransformationRotate180: return Orientation::rotated_180;
    case QImageIOHandler::TransformationFlip: return Orientation::flipped;
    case QImageIOHandler::TransformationFlipAndRotate90: return Orientation::transposed;
    case QImageIOHandler::TransformationRotate90: return Orientation::rotated_90;
    case QImageIOHandler::TransformationMirrorAndRotate90: return Orientation::transversed;
    case QImageIOHandler::TransformationRotate270: return Orientation::rotated_270;
    default: return Orientation::normal;
  }
}

// Rounds up, as Qt counts the limit in whole MiB and takes 0 to mean no limit: 16 bytes become 1
// MiB. The exact byte limit is checked in read_image_header.
int limit_in_mib(std::uint64_t bytes) {
  return int(std::min<std::uint64_t>((bytes + (1u << 20) - 1) >> 20, INT_MAX));
}

}  // namespace

bool swaps_sides(Orientation o) {
  return o == Orientation::transposed || o == Orientation::rotated_90 || o == Orientation::transversed ||
         o == Orientation::rotated_270;
}

EncodedImage::EncodedImage(std::string_view bytes, std::string_view mime, std::uint64_t allocation_limit)
    : data_(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()))), buffer_(&data_) {
  buffer_.open(QIODevice::ReadOnly);
  QByteArray format;
  // "image/png" gives "png"; without a slash the format stays empty.
  if (auto slash = mime.find('/'); slash != std::string_view::npos) {
    format = QByteArray(mime.data() + slash + 1, qsizetype(mime.size() - slash - 1));
  }
  reader_.setDevice(&buffer_);
  reader_.setFormat(format);
  reader_.setDecideFormatFromContent(true);
  reader_.setAllocationLimit(limit_in_mib(allocation_limit));
}

Result<ImageHeader> read_image_header(std::string_view bytes, std::uint64_t allocation_limit) {
  // Comes first because the Qt plugins do not handle this format.
  if (is_exr(bytes)) return read_exr_header(bytes, allocation_limit);
  EncodedImage encoded(bytes, {}, allocation_limit);
  QImageReader& reader = encoded.reader();
  if (!reader.canRead()) return fail("the image's format is not recognised: use PNG, JPEG, GIF, WebP or another common format");
  ImageHeader header;
  header.format = reader.format().toLower().toStdString();
  const QSize size = reader.size();
  if (!size.isValid()) return fail("the image header could not be read: " + reader.errorString().toStdString());
  if (size.isEmpty()) return fail("the image has no pixels");
  header.width = std::uint32_t(size.width());
  header.height = std::uint32_t(size.height());
  header.orientation = orientation_of(reader.transformation());
  // What decoding allocates, known from the header alone, so a small file
  // claiming a huge picture is refused before any pixel is read.
  const int bits = QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel();
  // Rounds up to whole bytes, so 1 bit counts as 1 and 24 bits as 3. When the reader cannot name
  // its pixel format, 4 bytes are assumed.
  const std::uint64_t per_pixel = bits > 0 ? std::uint64_t(bits + 7) / 8 : 4;
  const std::uint64_t need = std::uint64_t(header.width) * header.height * per_pixel;
  if (need > allocation_limit) {
    return fail("the image is too large to decode: it needs " + std::to_string(need >> 20) + " MiB");
  }
  return header;
}

Result<QImage> read_image(std::string_view bytes, std::uint64_t allocation_limit) {
  auto header = read_image_header(bytes, allocation_limit);
  if (!header) return std::unexpected(header.error());
  // read_exr_header sets this name, so the same reader gets the pixels.
  if (header->format == "exr") return read_exr(bytes, allocation_limit);
  EncodedImage encoded(bytes, {}, allocation_limit);
  // Must be set before read, which then returns the picture in its shown size, not the stored one.
  encoded.reader().setAutoTransform(true);
  QImage image = encoded.reader().read();
  if (image.isNull()) return fail("the image could not be decoded: " + encoded.reader().errorString().toStdString());
  return image;
}

}  // namespace velmoran::ui::imaging
