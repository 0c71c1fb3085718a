#include "driver/desktop/clipboard.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/picture.hpp"

namespace quv::desktop {

std::string file_url(std::string_view absolute_path) {
  std::string out = "file://";
  for (const unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

velmoran::Result<std::string> clipboard_png_of_file(const std::string& path) {
  auto read = velmoran::fs::read_file_identified(path, kClipboardImageLimit);
  if (!read) return std::unexpected(read.error());
  if (!*read) return velmoran::fail("clipboard path must identify an existing file");
  const std::string& bytes = (*read)->bytes;
  namespace picture = velmoran::picture;
  const auto format = picture::recognise_picture(bytes);
  if (!format || (*format != picture::PictureFormat::png && *format != picture::PictureFormat::jpeg &&
                  *format != picture::PictureFormat::bmp)) {
    return velmoran::fail("the file is not a PNG, JPEG or BMP image");
  }
  auto decoded = picture::decode_picture(bytes, *format);
  if (!decoded) return std::unexpected(decoded.error());
  return picture::encode_png(*decoded, picture::PngOptions{.compression = 1});
}

}  // namespace quv::desktop
