#pragma once

// The system clipboard as the clipboard tools reach it: the types it offers,
// its plain text, and replacing it with one text, image or file reference.
// Every operation blocks; each answers its value or an error whose text
// starts with the operation's prefix ("Get text error, code = " ...).

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quv::desktop {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The names of the types the clipboard offers now; empty without an owner.
  virtual velmoran::Result<std::vector<std::string>> available_types() = 0;
  // The plain text, none when the clipboard holds none.
  virtual velmoran::Result<std::optional<std::string>> read_text() = 0;
  virtual velmoran::Result<void> write_text(std::string text) = 0;
  // The picture of the image file at the absolute path (PNG, JPEG or BMP).
  virtual velmoran::Result<void> write_image(const std::string& path) = 0;
  // A reference to the file at the absolute path, as its file URL.
  virtual velmoran::Result<void> write_file_url(const std::string& path) = 0;
};

// "file://" and the path with every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_url(std::string_view absolute_path);

// The image file at the path (PNG, JPEG or BMP, at most 64 MiB) as the PNG
// a clipboard offers.
velmoran::Result<std::string> clipboard_png_of_file(const std::string& path);

// Clipboard texts are read up to these sizes and images up to 64 MiB; a
// larger offer fails the read.
inline constexpr std::size_t kClipboardTextLimit = std::size_t{16} << 20;
inline constexpr std::size_t kClipboardImageLimit = std::size_t{64} << 20;

}  // namespace quv::desktop
