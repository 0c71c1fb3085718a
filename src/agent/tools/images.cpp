/*
 * Recognises pictures by their first bytes and turns them into a form that can be sent inline,
 * within limits on bytes and side length. inline_image passes a fitting picture through unchanged;
 * others it decodes, turns upright, scales and encodes again, smaller each round until the result
 * fits. A picture that cannot be sent becomes an error whose text gives the reason in brackets.
 * inline_image_on does the same work on a pool, so that the calling coroutine's thread is not held
 * up.
 */
#include "agent/tools/images.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/picture/picture.hpp"
#include "base/text.hpp"

namespace velmoran::agent::tools {

using namespace velmoran::picture;

namespace {

constexpr std::array<std::string_view, 4> kInlineFormats = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr std::array<int, 3> kLowerQualities = {70, 55, 40};
constexpr int kFirstQuality = 80;

// Walks the chunks until the first image data, before which an animated PNG has to announce
// itself. A file that ends earlier still counts as a PNG.
std::optional<std::string_view> png_mime(std::string_view b) {
  if (b.size() <= 15 || b.substr(8, 8) != std::string_view("\0\0\0\x0DIHDR", 8)) return std::nullopt;
  for (std::size_t at = 8;;) {
    if (b.size() < 8 || at > b.size() - 8) return "image/png";
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT") return "image/png";
    if (type == "acTL") return std::nullopt;  // animated
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The 13-byte
    // header chunk at 8 thus leads to 8 + 12 + 13 = 33.
    at += 12 + std::size_t{big_endian(b, at)};
  }
}

// The caller must have checked for 30 bytes: with the longer headers the last field read ends at
// 26 + 4 = 30. Two letters are a weak signature, so the header fields must agree as well; a
// 40-byte header, for instance, needs a data offset of at least 54. A file size of 0 is accepted.
bool is_bmp(std::string_view b) {
  const std::uint32_t file_size = little_endian(b, 2, 4);
  const std::uint32_t data_offset = little_endian(b, 10, 4);
  const std::uint32_t header = little_endian(b, 14, 4);
  std::size_t planes_at = 0;
  if (header == 12) {
    planes_at = 22;
  } else if (header >= 40 && header <= 124) {
    planes_at = 26;
  } else {
    return false;
  }
  const std::uint32_t planes = little_endian(b, planes_at, 2);
  const std::uint32_t bits = little_endian(b, planes_at + 2, 2);
  const bool size_ok = file_size == 0 || (file_size >= 26 && file_size > data_offset);
  return size_ok && data_offset >= header + 14 && planes == 1 &&
         (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// Drops parameters and case, so "Image/JPG; q=1" becomes "image/jpeg".
std::string normalise_mime(std::string_view mime) {
  std::string out = text::ascii_lower(text::trim(mime.substr(0, mime.find(';'))));
  if (out == "image/jpg") out = "image/jpeg";
  return out;
}

bool fits(std::size_t bytes) { return bytes <= kMaxInlineBytes; }

std::unexpected<Error> omitted(std::string_view reason) {
  return std::unexpected(Error(fmt::format("[Image omitted: {}.]", reason)));
}

constexpr std::string_view kNotConvertible = "could not be converted to a supported inline image format";

struct Encoded {
  std::string mime;
  std::string data;
};

// PNG or JPEG at quality 80, the smaller first (PNG on a tie), then JPEG at
// lower qualities: the first that fits. The PNG is given up once it grows
// past the JPEG, since it would then lose to it, or fail the limit with it.
std::optional<Encoded> encode_to_fit(const Picture& picture) {
  // The JPEG attempts use the RGB copy, while the PNG is made from the picture as it came.
  const Picture rgb = to_rgb(picture);
  auto jpeg = encode_jpeg(rgb, kFirstQuality);
  const std::size_t budget = jpeg ? std::min(jpeg->size(), kMaxInlineBytes) : kMaxInlineBytes;
  if (auto png = encode_png(picture, budget)) return Encoded{"image/png", std::move(*png)};
  if (jpeg && fits(jpeg->size())) return Encoded{"image/jpeg", std::move(*jpeg)};
  for (int quality : kLowerQualities) {
    auto lower = encode_jpeg(rgb, quality);
    if (lower && fits(lower->size())) return Encoded{"image/jpeg", std::move(*lower)};
  }
  return std::nullopt;
}

// At least 1, since a side of 1 at scale 0.25 would round to 0.
int scaled_side(int side, double scale) { return std::max(1, static_cast<int>(std::lround(side * scale))); }

}  // namespace

std::optional<std::string_view> detect_image_mime(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) {
    // The cast matters where char is signed: the byte would be negative and never equal 0xF7.
    if (b.size() == 3 || static_cast<unsigned char>(b[3]) != 0xF7) return "image/jpeg";
    return std::nullopt;
  }
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) return png_mime(b);
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 30 && b.starts_with("BM") && is_bmp(b)) return "image/bmp";
  return std::nullopt;
}

InlineOutcome inline_image(std::string bytes, std::string_view declared) {
  const std::string mime = normalise_mime(declared);
  const bool inline_format = std::ranges::find(kInlineFormats, mime) != kInlineFormats.end();
  // Moves the bytes out, so it may only be called as the last step before returning. The type sent
  // is the declared one, normalised, not the one recognised.
  const auto pass_through = [&]() -> InlineOutcome { return InlineImage{mime, std::move(bytes), {}}; };
  const auto undecodable = [&]() -> InlineOutcome {
    if (inline_format && fits(bytes.size())) return pass_through();
    return omitted(kNotConvertible);
  };

  const auto format = recognise_picture(bytes);
  if (!format) return undecodable();
  // The header tells the size before anything is decoded: a picture within
  // the limits passes as it is. One too large for memory cannot be
  // converted, and is refused even in an inline format, since its sides are
  // then known to be past what the model takes.
  if (const auto size = picture_size(bytes, *format)) {
    // Widened before multiplying, as the product of two large int sides could overflow.
    const auto pixels = static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height);
    if (pixels > kMaxDecodedPixels) return omitted(kNotConvertible);
    if (inline_format && fits(bytes.size()) && size->width <= MAX_SIDE && size->height <= MAX_SIDE) {
      return pass_through();
    }
  }
  auto decoded = decode_picture(bytes, *format);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return undecodable();
  const Picture upright = turn_upright(std::move(*decoded), exif_orientation(bytes, *format));
  // Serves pictures whose header gave no size above. The original bytes are sent, not the turned
  // pixels.
  if (inline_format && fits(bytes.size()) && upright.width <= MAX_SIDE && upright.height <= MAX_SIDE) {
    return pass_through();
  }

  // The 1.0 prevents enlarging. For 4000x3000 and a side limit of 2000 the factors are 0.5 and
  // 0.67, and the smaller gives 2000x1500.
  const double scale = std::min({static_cast<double>(MAX_SIDE) / upright.width,
                                 static_cast<double>(MAX_SIDE) / upright.height, 1.0});
  int width = scaled_side(upright.width, scale);
  int height = scaled_side(upright.height, scale);
  for (;;) {
    const bool same = width == upright.width && height == upright.height;
    Picture resized;
    // Each round scales from the full picture again, so losses do not add up.
    if (!same) resized = resize_lanczos3(upright, width, height);
    std::optional<Encoded> encoded = encode_to_fit(same ? upright : resized);
    if (encoded) {
      InlineImage out{std::move(encoded->mime), std::move(encoded->data), {}};
      if (!inline_format) out.notes.push_back(fmt::format("[Image converted from {} to {}.]", mime, out.mime));
      if (!same) {
        out.notes.push_back(fmt::format(
            "[Image: original {}x{}, displayed at {}x{}. Multiply coordinates by {:.2f} to map to original image.]",
            upright.width, upright.height, width, height, static_cast<double>(upright.width) / width));
      }
      return out;
    }
    if (width == 1 && height == 1) return omitted("could not be resized below the inline image size limit");
    // Three quarters per round, 2000x1500 to 1500x1125, with 1 as the floor; both sides therefore
    // reach 1 and the loop ends.
    width = std::max(1, width * 3 / 4);
    height = std::max(1, height * 3 / 4);
  }
}

// The result points into item, so it is valid only while item lives unchanged. Only the two type
// fields are checked, not the data.
const boost::json::object* png_image_content(const boost::json::value& item) {
  const auto* object = item.if_object();
  if (!object) return nullptr;
  const auto* type = object->if_contains("type");
  const auto* mime = object->if_contains("mimeType");
  if (!type || !mime || *type != "image" || *mime != "image/png") return nullptr;
  return object;
}

// Both bytes and mime are only referred to, so the caller must keep them alive until this
// completes; inline_image works on its own copy of the bytes.
boost::asio::awaitable<InlineOutcome> inline_image_on(boost::asio::any_io_executor pool, const std::string& bytes,
                                                      std::string_view mime) {
  std::string failure;
  try {
    co_return co_await async::run_blocking(std::move(pool), [&] { return inline_image(bytes, mime); });
  } catch (const std::exception& fault) {
    // An exception from the work or the pool becomes an omitted picture with its text as the
    // reason, so one bad picture does not end the caller's turn.
    failure = fault.what();
  }
  co_return omitted(failure);
}

}  // namespace velmoran::agent::tools
