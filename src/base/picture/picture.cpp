/*
 * Converts between encoded pictures and tightly packed 8-bit pixel buffers with 1 to 4 channels,
 * top row first. A typical path recognises the format from the leading bytes, may read size and
 * orientation from the headers alone, decodes, turns and resizes the pixels, then encodes them as
 * PNG or JPEG. JPEG and WebP have decoders of their own; stb takes the other formats and the JPEGs
 * that TurboJPEG can't handle. The header readers work on untouched input, so each checks its
 * bounds before it uses a length from the data. libpng reports errors by longjmp, so its calls sit
 * in small functions that return a bool, while their callers own the structs and strings.
 */
#include "base/picture/picture.hpp"

#include <png.h>
#include <stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <numbers>

#include <fmt/format.h>

namespace velmoran::picture {

namespace {

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// stb takes the input length as an int, so a longer view has to be refused before the cast would
// change its value.
bool fits_int(std::string_view bytes) { return bytes.size() <= static_cast<std::size_t>(INT_MAX); }

// Owns one TurboJPEG handle for a scope. The handle is null when the library can't create one, so
// users test it before the first call.
struct TurboJpeg {
  tjhandle handle;
  explicit TurboJpeg(bool compress) : handle(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~TurboJpeg() {
    if (handle) tjDestroy(handle);
  }
  // A copy would destroy the same handle twice.
  TurboJpeg(const TurboJpeg&) = delete;
  TurboJpeg& operator=(const TurboJpeg&) = delete;
};

// The general decoder, also the fallback for JPEG. It keeps the channel count stb finds, so grey
// stays 1 channel and grey with alpha stays 2.
Result<Picture> decode_with_stb(std::string_view bytes) {
  if (!fits_int(bytes)) return fail("can't decode the picture: it is too large");
  Picture p;
  // The trailing 0 asks stb for the picture's own channel count. The pointer owns stb's buffer,
  // which is copied below and then released on every way out.
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      stbi_load_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &p.width, &p.height, &p.channels, 0),
      stbi_image_free);
  if (!data) return fail(fmt::format("can't decode the picture: {}", stbi_failure_reason()));
  // The cast comes first so that the whole product is computed in size_t; an int product could
  // overflow for a large picture.
  p.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(p.width) * p.height * p.channels);
  return p;
}

// Tries TurboJPEG and hands the same bytes to stb whenever the header or the scan can't be read,
// so an error the caller sees comes from stb.
Result<Picture> decode_jpeg(std::string_view bytes) {
  TurboJpeg tj(false);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (!tj.handle || !fits_int(bytes) ||
      tjDecompressHeader3(tj.handle, bytes_of(bytes), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return decode_with_stb(bytes);
  }
  // Four-colour JPEGs are left to the other decoder, which turns them RGB.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return decode_with_stb(bytes);
  // Grey stays one channel; the remaining colour spaces are asked for as RGB. The buffer size and
  // the pixel format passed below must both follow this choice.
  Picture p{width, height, colorspace == TJCS_GRAY ? 1 : 3, {}};
  p.pixels.resize(static_cast<std::size_t>(width) * height * p.channels);
  // The 0 after the width is the row pitch and means rows without padding, which is how the buffer
  // was sized.
  const int rc = tjDecompress2(tj.handle, bytes_of(bytes), static_cast<unsigned long>(bytes.size()), p.pixels.data(),
                               width, 0, height, p.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0);
  // A warning (a stray byte, a truncated scan) still leaves a picture.
  if (rc != 0 && tjGetErrorCode(tj.handle) != TJERR_WARNING) return decode_with_stb(bytes);
  return p;
}

// Reads the features first, because they decide between RGB and RGBA and so the size of the buffer
// that the decoder fills directly.
Result<Picture> decode_webp(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes_of(bytes), bytes.size(), &features) != VP8_STATUS_OK) {
    return fail("can't decode the picture: not a WebP picture");
  }
  // The simple decoding calls below handle a single still image, so an animation is refused with
  // its own message.
  if (features.has_animation) return fail("can't decode the picture: an animated WebP");
  Picture p{features.width, features.height, features.has_alpha ? 4 : 3, {}};
  p.pixels.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
  const int stride = p.width * p.channels;
  const auto* done = p.channels == 4
                         ? WebPDecodeRGBAInto(bytes_of(bytes), bytes.size(), p.pixels.data(), p.pixels.size(), stride)
                         : WebPDecodeRGBInto(bytes_of(bytes), bytes.size(), p.pixels.data(), p.pixels.size(), stride);
  if (!done) return fail("can't decode the picture: a broken WebP picture");
  return p;
}

// The orientation tag (0x0112) of IFD0 in a TIFF structure; 1 without one.
int tiff_orientation(std::string_view tiff) {
  // The header is 8 bytes: the byte order mark, then the offset of IFD0. This check also keeps the
  // subtraction below from wrapping.
  if (tiff.size() < 8) return 1;
  const bool little = tiff.substr(0, 4) == std::string_view("II*\0", 4);
  if (!little && tiff.substr(0, 4) != std::string_view("MM\0*", 4)) return 1;
  const auto u16 = [&](std::size_t at) { return little ? little_endian(tiff, at, 2) : big_endian(tiff, at, 2); };
  const std::size_t ifd = little ? little_endian(tiff, 4) : big_endian(tiff, 4);
  // Leaves room for the two-byte entry count at the offset.
  if (ifd > tiff.size() - 2) return 1;
  const std::size_t entries = u16(ifd);
  for (std::size_t k = 0; k < entries; ++k) {
    const std::size_t at = ifd + 2 + 12 * k;
    // The entry count comes from the data and may promise more than there is, so the walk ends at
    // the last whole 12-byte entry.
    if (at + 12 > tiff.size()) break;
    if (u16(at) != 0x0112) continue;
    const std::uint32_t value = u16(at + 8);
    // An entry holds the tag at 0, the type at 2, the count at 4 and the value at 8. Type 3 is a
    // 16-bit number, which stands in the first two bytes of the value field in either byte order,
    // so a two-byte read suffices. Other types and values outside 1 to 8 count as upright.
    return u16(at + 2) == 3 && value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// The explicit length keeps the two zero bytes, at which a plain literal would be cut off.
constexpr std::string_view kExifHeader("Exif\0\0", 6);

// Walks the marker segments from just after the two-byte start marker until it finds an Exif
// segment. Anything malformed ends the walk with 1, meaning upright.
int jpeg_orientation(std::string_view b) {
  std::size_t at = 2;
  while (at + 4 <= b.size() && static_cast<unsigned char>(b[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    // These markers stand alone, with no length field after them; reading one would take the next
    // marker for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the pixels begin
    const std::size_t length = (std::size_t{static_cast<unsigned char>(b[at + 2])} << 8) |
                               static_cast<unsigned char>(b[at + 3]);
    // The length counts its own two bytes but not the marker. With a length of 34 the payload is
    // 32 bytes from at + 4, and the next marker is at at + 36.
    if (length < 2 || at + 2 + length > b.size()) break;
    const std::string_view payload = b.substr(at + 4, length - 2);
    if (marker == 0xE1 && payload.starts_with(kExifHeader)) return tiff_orientation(payload.substr(6));
    at += 2 + length;
  }
  return 1;
}

// Starts after the 8-byte signature. A chunk is a length, a type, the data and a checksum, so it
// takes 12 bytes beyond its data; the loop condition guarantees those 12, and the subtraction
// below can't wrap.
int png_orientation(std::string_view b) {
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const std::size_t length = big_endian(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT" || length > b.size() - at - 12) break;
    if (type == "eXIf") return tiff_orientation(b.substr(at + 8, length));
    at += 12 + length;
  }
  return 1;
}

// Starts after the 12-byte RIFF header and walks chunks that each have an 8-byte header.
int webp_orientation(std::string_view b) {
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::size_t length = little_endian(b, at + 4);
    if (length > b.size() - at - 8) break;
    if (b.substr(at, 4) == "EXIF") {
      std::string_view exif = b.substr(at + 8, length);
      // The TIFF offsets count from the byte order mark, so a leading Exif header has to go before
      // parsing.
      if (exif.starts_with(kExifHeader)) exif.remove_prefix(6);
      return tiff_orientation(exif);
    }
    // Chunks are padded to an even length that the stored length leaves out: 5 bytes of data
    // advance by 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  return 1;
}

// A filter's weights of one axis: for each output position, the first input
// position it reads and the weights from there on. Shrinking widens the
// kernel by the ratio, so every input pixel contributes.
struct Taps {
  // One entry per output position, as in `count`. Readers step through `weights` by adding up the
  // counts, so outputs have to be visited in order.
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `count[o]` of them for each output o, in order
};

// The product of sinc(x) and sinc(x / 3), cut off at 3. The test near zero avoids dividing zero by
// zero, where the limit is 1.
double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-8) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// A kernel and the distance from its centre at which it falls to zero, in input pixels when not
// shrinking.
struct Filter {
  double radius;
  double (*kernel)(double);
};

constexpr Filter kLanczos3{3.0, lanczos3};
constexpr Filter kTriangle{1.0, triangle};

// Works with pixel centres at half positions. For 4 inputs, 2 outputs and the triangle, the ratio
// is 2 and output 0 is centred at 1.0 with support 2. It reads inputs 0 to 2 with raw weights
// 0.75, 0.75 and 0.25, which divided by their sum of 1.75 give about 0.43, 0.43 and 0.14. Both
// sizes must be at least 1.
Taps filter_taps(int in, int out, Filter filter) {
  const double ratio = static_cast<double>(in) / out;
  // Enlarging keeps the kernel at its natural width; only shrinking stretches it.
  const double scale = std::max(ratio, 1.0);
  const double support = filter.radius * scale;
  Taps taps;
  taps.first.resize(static_cast<std::size_t>(out));
  taps.count.resize(static_cast<std::size_t>(out));
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    const int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, in - 1);
    // At the borders the range is cut to the input, yet it always keeps at least one position.
    const int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, in);
    const std::size_t from = taps.weights.size();
    double sum = 0;
    for (int i = left; i < right; ++i) {
      const double w = filter.kernel((i + 0.5 - centre) / scale);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    const auto n = static_cast<std::size_t>(right - left);
    for (std::size_t k = from; k < from + n; ++k) {
      // Dividing by the sum keeps flat areas at their value, also where the border cut off part of
      // the kernel. If the weights cancel to zero, a plain average takes their place.
      taps.weights[k] = sum != 0 ? static_cast<float>(taps.weights[k] / sum) : 1.0f / static_cast<float>(n);
    }
    taps.first[static_cast<std::size_t>(o)] = left;
    taps.count[static_cast<std::size_t>(o)] = right - left;
  }
  return taps;
}

// Adding 0.5 before the cast rounds to nearest, and the clamp catches the overshoot of Lanczos's
// negative lobes: 99.6 becomes 100, -7 becomes 0 and 270 becomes 255.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Where the encoder's output gathers. `over` tells a spent budget from libpng's other failures,
// since both arrive as the same longjmp.
struct PngSink {
  std::string out;
  std::size_t budget;
  bool over = false;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // Checked before appending, so the output never grows past the budget. png_error doesn't return,
  // so the flag has to be set first.
  if (sink->out.size() + length > sink->budget) {
    sink->over = true;
    png_error(png, "over budget");
  }
  sink->out.append(reinterpret_cast<const char*>(data), length);
}

// Has to exist although there is nothing to flush: given a null pointer, libpng installs its own
// flush, which treats the sink as a FILE.
void png_flush(png_structp) {}

// Failures come back as values, never printed.
void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warned(png_structp, png_const_charp) {}

// libpng reports failures by longjmp: nothing here has a destructor to skip.
bool write_png(png_structp png, png_infop info, const Picture& p, const PngOptions& options, PngSink& sink) {
  // Errors in the libpng calls below come back here a second time, with a nonzero value. It must
  // be set before the first of them and in a function still running when they fail.
  if (setjmp(png_jmpbuf(png))) return false;
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  // Has to come before png_write_info, which already sends bytes to the sink.
  png_set_write_fn(png, &sink, png_write, png_flush);
  // A negative level leaves libpng's default in place.
  if (options.compression >= 0) png_set_compression_level(png, options.compression);
  if (options.bgr) png_set_bgr(png);
  if (options.cheap_filters) png_set_filter(png, 0, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               kTypes[p.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(p.width) * p.channels;
  for (int y = 0; y < p.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(p.pixels.data() + stride * static_cast<std::size_t>(y)));
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

// Reads `width` bytes with the first as the highest: 01 2C gives 300. It checks no bounds, so
// callers make sure that at + width lies within the view. Four bytes fill the result.
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

// The same with the last byte as the highest, so 2C 01 gives 300. The bounds are again the
// caller's to check.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t k = width; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

std::optional<PictureFormat> recognise_picture(std::string_view b) {
  b = b.substr(0, 16);
  if (b.starts_with("\xFF\xD8\xFF")) return PictureFormat::jpeg;
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return PictureFormat::png;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureFormat::gif;
  // RIFF is a container shared with other formats such as WAV, so the form type at offset 8
  // decides.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return PictureFormat::webp;
  if (b.starts_with("BM")) return PictureFormat::bmp;
  if (b.starts_with("8BPS")) return PictureFormat::psd;
  if (b.starts_with("#?RADIANCE") || b.starts_with("#?RGBE")) return PictureFormat::hdr;
  // Two letters are a weak signature, so the whitespace that must follow them is required too.
  if (b.size() >= 3 && (b.starts_with("P5") || b.starts_with("P6")) && std::isspace(static_cast<unsigned char>(b[2]))) {
    return PictureFormat::pnm;
  }
  return std::nullopt;
}

// Reads PNG, GIF and BMP sizes at their fixed offsets and asks the libraries for the rest. When a
// fixed header doesn't fit its test, or TurboJPEG can't read a JPEG, stb gets the last try; WebP
// ends in its own branch.
std::optional<PictureSize> picture_size(std::string_view bytes, PictureFormat format) {
  PictureSize size;
  if (!fits_int(bytes)) return std::nullopt;
  // Read here, since the decoder's own check refuses the very sizes this is for.
  const auto as_int = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX)); };
  if (format == PictureFormat::png && bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    return PictureSize{as_int(big_endian(bytes, 16)), as_int(big_endian(bytes, 20))};
  }
  if (format == PictureFormat::gif && bytes.size() >= 10) {
    return PictureSize{as_int(little_endian(bytes, 6, 2)), as_int(little_endian(bytes, 8, 2))};
  }
  // Info headers of 40 bytes or more hold 32-bit sizes at these offsets. The older, shorter header
  // stores them differently and is left to stb.
  if (format == PictureFormat::bmp && bytes.size() >= 26 && little_endian(bytes, 14) >= 40) {
    const std::uint32_t height = little_endian(bytes, 22);  // negative: rows top down
    // Unsigned subtraction gives the magnitude without signed overflow: 0xFFFFFF38, which is -200,
    // becomes 200.
    return PictureSize{as_int(little_endian(bytes, 18)), as_int((height & 0x80000000u) ? 0u - height : height)};
  }
  if (format == PictureFormat::jpeg) {
    TurboJpeg tj(false);
    int subsampling = 0, colorspace = 0;
    if (tj.handle && tjDecompressHeader3(tj.handle, bytes_of(bytes), static_cast<unsigned long>(bytes.size()),
                                         &size.width, &size.height, &subsampling, &colorspace) == 0) {
      return size;
    }
  } else if (format == PictureFormat::webp) {
    if (WebPGetInfo(bytes_of(bytes), bytes.size(), &size.width, &size.height)) return size;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes_of(bytes), bytes.size(), &features) == VP8_STATUS_OK) {
      return PictureSize{features.width, features.height};
    }
    return std::nullopt;
  }
  int channels = 0;
  if (stbi_info_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &size.width, &size.height, &channels)) {
    return size;
  }
  return std::nullopt;
}

Result<Picture> decode_picture(std::string_view bytes, PictureFormat format) {
  switch (format) {
    case PictureFormat::jpeg:
      return decode_jpeg(bytes);
    case PictureFormat::webp:
      return decode_webp(bytes);
    default:
      return decode_with_stb(bytes);
  }
}

// Gives 1 to 8 in the numbering that turn_upright takes; 1 stands for upright and for no usable
// tag.
int exif_orientation(std::string_view bytes, PictureFormat format) {
  switch (format) {
    case PictureFormat::jpeg:
      return jpeg_orientation(bytes);
    case PictureFormat::png:
      return png_orientation(bytes);
    case PictureFormat::webp:
      return webp_orientation(bytes);
    default:
      return 1;
  }
}

// Goes over the output pixels and looks up the source of each. For orientation 6 a 3 by 2 picture
// becomes 2 by 3, and output (0, 0) reads source (0, 1): the bottom left corner moves to the top
// left, a quarter turn clockwise.
Picture turn_upright(Picture p, int orientation) {
  if (orientation <= 1 || orientation > 8) return p;
  // Orientations 5 to 8 exchange the axes, so width and height trade places.
  const bool swap = orientation >= 5;
  const int w = p.width;
  const int h = p.height;
  Picture out{swap ? h : w, swap ? w : h, p.channels, {}};
  out.pixels.resize(p.pixels.size());
  const auto c = static_cast<std::size_t>(p.channels);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        default: sx = w - 1 - y; sy = x; break;  // 8
      }
      std::memcpy(out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * c,
                  p.pixels.data() + (static_cast<std::size_t>(sy) * w + sx) * c, c);
    }
  }
  return out;
}

namespace {

// sum[i] += weight * row[i], eight at a time.
void add_weighted_row(float* sum, const float* row, std::size_t n, float weight) {
  using Floats8 = float __attribute__((vector_size(32)));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 acc;
    Floats8 in;
    // Copied through memcpy because neither pointer need be aligned to 32 bytes.
    std::memcpy(&acc, sum + i, sizeof acc);
    std::memcpy(&in, row + i, sizeof in);
    acc += weight * in;
    std::memcpy(sum + i, &acc, sizeof acc);
  }
  for (; i < n; ++i) sum[i] += weight * row[i];
}

// The input rows that the current output row reads, as floats: each row is
// converted once, into a ring as deep as the widest kernel.
class RowRing {
 public:
  // Needs at least one output row, since the largest count is read without a check. It keeps a
  // reference to the picture, which must outlive the ring.
  RowRing(const Picture& p, const Taps& down) : picture_(p), width_(static_cast<std::size_t>(p.width) * p.channels) {
    const int deepest = *std::max_element(down.count.begin(), down.count.end());
    rows_.assign(static_cast<std::size_t>(deepest), std::vector<float>(width_));
    held_.assign(rows_.size(), -1);
    for (int v = 0; v < 256; ++v) as_float_[static_cast<std::size_t>(v)] = static_cast<float>(v);
  }
  const float* row(int y) {
    // One output row reads consecutive input rows, no more than the ring has slots, so no two of
    // them share a slot. The returned pointer holds good until a later row takes that slot.
    const std::size_t slot = static_cast<std::size_t>(y) % rows_.size();
    if (held_[slot] != y) {
      const std::uint8_t* src = picture_.pixels.data() + static_cast<std::size_t>(y) * width_;
      float* dst = rows_[slot].data();
      for (std::size_t i = 0; i < width_; ++i) dst[i] = as_float_[src[i]];
      held_[slot] = y;
    }
    return rows_[slot].data();
  }

 private:
  const Picture& picture_;
  std::size_t width_;
  std::vector<std::vector<float>> rows_;
  // The input row each slot holds, -1 for none.
  std::vector<int> held_;
  std::array<float, 256> as_float_{};
};

// One output row at a time: the input rows it needs weighed into one float
// row (columns first, so that whole rows vectorise), then that row resampled
// across. The channel count is a constant of each instance.
template <int C>
void resize_rows(const Picture& p, Picture& out, const Taps& across, const Taps& down) {
  const std::size_t row_in = static_cast<std::size_t>(p.width) * C;
  const std::size_t row_out = static_cast<std::size_t>(out.width) * C;
  RowRing ring(p, down);
  std::vector<float> column(row_in);
  const float* wy = down.weights.data();
  for (int y = 0; y < out.height; ++y) {
    std::fill(column.begin(), column.end(), 0.0f);
    const int first = down.first[static_cast<std::size_t>(y)];
    const int n = down.count[static_cast<std::size_t>(y)];
    for (int k = 0; k < n; ++k) add_weighted_row(column.data(), ring.row(first + k), row_in, wy[k]);
    // The vertical weights run on from row to row, while the horizontal ones start afresh with
    // each output row.
    wy += n;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * row_out;
    const float* wx = across.weights.data();
    for (int x = 0; x < out.width; ++x) {
      const float* px = column.data() + static_cast<std::size_t>(across.first[static_cast<std::size_t>(x)]) * C;
      const int taps = across.count[static_cast<std::size_t>(x)];
      // Named sums, not an array, so that they stay in registers.
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (int k = 0; k < taps; ++k, px += C) {
        const float w = wx[k];
        a0 += w * px[0];
        if constexpr (C > 1) a1 += w * px[1];
        if constexpr (C > 2) a2 += w * px[2];
        if constexpr (C > 3) a3 += w * px[3];
      }
      wx += taps;
      std::uint8_t* at = dst + static_cast<std::size_t>(x) * C;
      at[0] = to_byte(a0);
      if constexpr (C > 1) at[1] = to_byte(a1);
      if constexpr (C > 2) at[2] = to_byte(a2);
      if constexpr (C > 3) at[3] = to_byte(a3);
    }
  }
}

// Computes the weights of each axis once, then picks the instance for the channel count. Width and
// height must be at least 1.
Picture resize_with(const Picture& p, int width, int height, Filter filter) {
  const Taps across = filter_taps(p.width, width, filter);
  const Taps down = filter_taps(p.height, height, filter);
  Picture out{width, height, p.channels,
              std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * p.channels)};
  switch (p.channels) {
    case 1: resize_rows<1>(p, out, across, down); break;
    case 2: resize_rows<2>(p, out, across, down); break;
    case 3: resize_rows<3>(p, out, across, down); break;
    default: resize_rows<4>(p, out, across, down); break;
  }
  return out;
}

}  // namespace

Picture resize_lanczos3(const Picture& p, int width, int height) { return resize_with(p, width, height, kLanczos3); }

Picture resize_triangle(const Picture& p, int width, int height) { return resize_with(p, width, height, kTriangle); }

Result<std::string> encode_png(const Picture& p, std::size_t budget) {
  return encode_png(p, PngOptions{.budget = budget});
}

Result<std::string> encode_png(const Picture& p, const PngOptions& options) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (!png) return fail("can't start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  PngSink sink{{}, options.budget};
  const bool written = info && write_png(png, info, p, options, sink);
  // Reached after success and failure alike, as write_png turns the longjmp into a return value.
  // The sink lives in this function, so its flag and bytes outlast the jump.
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (sink.over) return fail("the PNG encoding is over its budget");
  if (!written) return fail("can't encode the picture as PNG");
  return std::move(sink.out);
}

// Repeats grey into all three channels and drops alpha without blending it against a background.
Picture to_rgb(const Picture& p) {
  if (p.channels == 3) return p;
  Picture out{p.width, p.height, 3, {}};
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  out.pixels.resize(n * 3);
  const auto c = static_cast<std::size_t>(p.channels);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* src = p.pixels.data() + i * c;
    std::uint8_t* dst = out.pixels.data() + i * 3;
    if (c <= 2) {
      dst[0] = dst[1] = dst[2] = src[0];
    } else {
      std::memcpy(dst, src, 3);
    }
  }
  return out;
}

// Expects exactly 3 channels, as the encoder is told the buffer is packed RGB.
Result<std::string> encode_jpeg(const Picture& rgb, int quality) {
  TurboJpeg tj(true);
  if (!tj.handle) return fail("can't start the JPEG encoder");
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.handle, rgb.pixels.data(), rgb.width, 0, rgb.height, TJPF_RGB, &data, &size,
                             TJSAMP_420, quality, 0);
  // TurboJPEG allocates the output itself. Taking ownership before the result is tested frees it
  // on failure too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(data, tjFree);
  if (rc != 0) return fail(fmt::format("can't encode the picture as JPEG: {}", tjGetErrorStr2(tj.handle)));
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Needs only the first 24 bytes: signature, the first chunk's length and type, then width and
// height. It verifies no checksum and returns the numbers as stored.
Result<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view png) {
  if (png.size() < 24) return fail("PNG data too small");
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return fail("not a PNG: signature mismatch");
  if (png.substr(12, 4) != "IHDR") return fail("not a PNG: missing IHDR chunk");
  return std::pair{big_endian(png, 16), big_endian(png, 20)};
}

namespace {

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

void png_read(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // `at` never passes the end, so the subtraction can't wrap. png_error jumps away, so a short
  // input is never copied from.
  if (source->bytes.size() - source->at < length) png_error(png, "truncated");
  std::memcpy(data, source->bytes.data() + source->at, length);
  source->at += length;
}

// Width, height and bytes per row of a PNG whose header and frame
// information read; none otherwise.
struct PngFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t row_bytes = 0;
};

bool read_png_frame(png_structp png, png_infop info, PngSource& source, PngFrame& frame) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, png_read);
  png_read_info(png, info);
  frame.width = png_get_image_width(png, info);
  frame.height = png_get_image_height(png, info);
  frame.row_bytes = png_get_rowbytes(png, info);
  return true;
}

}  // namespace

namespace {

// The decoder's first error text, kept for the caller.
void png_failed_with_text(png_structp png, png_const_charp text) {
  auto* out = static_cast<std::string*>(png_get_error_ptr(png));
  // Written through the error pointer into the caller's string, which the jump leaves intact.
  if (out->empty()) *out = text ? text : "PNG decoder error";
  png_longjmp(png, 1);
}

bool read_png_layout_at(png_structp png, png_infop info, PngSource& source, PngLayout& layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, png_read);
  png_read_info(png, info);
  // Must come between png_read_info and png_read_update_info, so that the channels and depth read
  // below describe the expanded rows. An 8-bit palette with tRNS then counts 4 bytes per pixel,
  // and 16-bit RGBA counts 8.
  png_set_expand(png);  // palette to RGB, narrow grey to 8 bits, tRNS to alpha
  png_read_update_info(png, info);
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.bytes_per_pixel = png_get_channels(png, info) * (png_get_bit_depth(png, info) == 16 ? 2u : 1u);
  return true;
}

}  // namespace

Result<PngLayout> read_png_layout(std::string_view bytes, std::uint32_t max_side, std::size_t max_allocation) {
  std::string text;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &text, png_failed_with_text, png_warned);
  if (!png) return fail("can't start the PNG decoder");
  png_infop info = png_create_info_struct(png);
  // Set before any reading, so that libpng itself rejects a header or chunk beyond the limits.
  png_set_user_limits(png, max_side, max_side);
  png_set_chunk_malloc_max(png, max_allocation);
  PngSource source{bytes};
  PngLayout layout;
  const bool read = info && read_png_layout_at(png, info, source, layout);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!read) return fail(text.empty() ? "PNG decoder error" : text);
  return layout;
}

// Reads the PNG only up to its first pixel data and decodes no pixels. The ranges are half open:
// in a picture 100 wide, x = 99.9 is inside and x = 100 is not.
bool png_contains_point(std::string_view bytes, double x, double y) {
  constexpr std::uint64_t kDecodedLimit = 536870912;
  if (!png_dimensions(bytes)) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  PngSource source{bytes};
  PngFrame frame;
  const bool read = info && read_png_frame(png, info, source, frame);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!read || frame.width == 0 || frame.height == 0) return false;
  // Compares the unpacked size, a 64-bit product, with 512 MiB.
  if (frame.row_bytes * frame.height > kDecodedLimit) return false;
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  return x >= 0 && y >= 0 && x < frame.width && y < frame.height;
}

// Joins kind and depth, so type 6 at depth 8 gives "rgba8"; an unknown type is named by its number
// without the depth.
std::string png_color_type_name(std::uint8_t color_type, std::uint8_t bit_depth) {
  std::string_view kind;
  switch (color_type) {
    case 0: kind = "grayscale"; break;
    case 2: kind = "rgb"; break;
    case 3: kind = "indexed"; break;
    case 4: kind = "grayscale_alpha"; break;
    case 6: kind = "rgba"; break;
    default: return fmt::format("unknown{}", color_type);
  }
  return fmt::format("{}{}", kind, bit_depth);
}

// A limit of 0 means none. Then, or when the picture already fits, the bytes come back unchanged;
// otherwise the result is a newly encoded PNG.
Result<std::string> downscale_png(std::string_view png, std::uint32_t max_edge) {
  if (max_edge == 0) return std::string(png);
  auto size = png_dimensions(png);
  if (!size) return std::unexpected(size.error());
  const auto [width, height] = *size;
  if (width <= max_edge && height <= max_edge) return std::string(png);
  // IHDR's bit depth and colour type follow the size.
  const auto depth = static_cast<std::uint8_t>(png.size() > 25 ? png[24] : 0);
  const auto type = static_cast<std::uint8_t>(png.size() > 25 ? png[25] : 0);
  if (depth != 8 || (type != 2 && type != 6)) {
    return fail("unsupported color type for resize: " + png_color_type_name(type, depth));
  }
  const double s = static_cast<double>(max_edge) / std::max(width, height);
  // At least one pixel each, or a thin side would collapse the other too.
  const double w1 = std::max(1.0, std::round(s * width));
  const double h1 = std::max(1.0, std::round(s * height));
  // Rounding each side alone may bend the proportions, so the smaller of the two ratios is applied
  // to both. 1000 by 333 with a limit of 100 rounds to 100 by 33, the smaller ratio is 33 / 333,
  // and the result is 99 by 33.
  const double r = std::min(w1 / width, h1 / height);
  const int w = std::max(1, static_cast<int>(std::round(r * width)));
  const int h = std::max(1, static_cast<int>(std::round(r * height)));
  auto decoded = decode_picture(png, PictureFormat::png);
  if (!decoded) return std::unexpected(decoded.error());
  const int channels = type == 6 ? 4 : 3;
  // The channel count was taken from the header, so the decoded buffer is checked against it
  // before resizing.
  if (decoded->channels != channels ||
      decoded->pixels.size() < static_cast<std::size_t>(width) * height * static_cast<std::size_t>(channels)) {
    return fail(channels == 4 ? "invalid RGBA buffer" : "invalid RGB buffer");
  }
  return encode_png(resize_lanczos3(*decoded, w, h), PngOptions{.compression = 1});
}

}  // namespace velmoran::picture
