#include "driver/vnc/png.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

namespace quv::vnc {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void chunk(std::string& out, const char (&type)[5], std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t from = out.size();
  out.append(type, 4);
  out.append(data);
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(out.data() + from), static_cast<uInt>(out.size() - from))));
}

// Rows with the Sub filter (each byte less the one a pixel before), deflated
// fast: screens are mostly flat colour, which this takes to almost nothing.
VncResult<std::string> deflate_rows(const Screenshot& shot) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return failed(VncError::io("cannot encode the screenshot: zlib"));
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  const std::size_t stride = std::size_t{shot.width} * 4;
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>((stride + 1) * shot.height)));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  std::string row(stride + 1, '\0');
  row[0] = 1;  // Sub
  for (std::uint32_t y = 0; y < shot.height; ++y) {
    const std::uint8_t* in = shot.rgba.data() + y * stride;
    auto* filtered = reinterpret_cast<std::uint8_t*>(row.data() + 1);
    std::memcpy(filtered, in, 4);
    for (std::size_t i = 4; i < stride; ++i) filtered[i] = static_cast<std::uint8_t>(in[i] - in[i - 4]);
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == shot.height ? Z_FINISH : Z_NO_FLUSH;
    int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR || z.avail_in != 0) return failed(VncError::io("cannot encode the screenshot: zlib"));
  }
  out.resize(z.total_out);
  return out;
}

}  // namespace

VncResult<std::string> screenshot_png(const Screenshot& shot) {
  if (shot.width == 0 || shot.height == 0) {
    return failed(VncError::io("cannot encode the screenshot: an image needs a width and a height of at least 1 pixel"));
  }
  auto data = deflate_rows(shot);
  if (!data) return failed(data.error());
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, shot.width);
  put_u32(header, shot.height);
  header += std::string_view("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, per-row filters, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", *data);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace quv::vnc
