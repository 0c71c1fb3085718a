#include "driver/desktop/clipboard.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/fs.hpp"
#include "base/picture/picture.hpp"

namespace quv::desktop {

using velmoran::fail;
using velmoran::Result;

Result<std::shared_ptr<ClipboardBackend>> OwnedClipboard::start(std::shared_ptr<ClipboardOwner> owner) {
  if (owner->queue.wake_fd() < 0) return fail("the clipboard owner's wake-up could not be made");
  std::shared_ptr<OwnedClipboard> clipboard(new OwnedClipboard(owner));
  auto thread = velmoran::threads::start_joinable("quv-clipboard", [owner] { owner->loop(); });
  if (!thread) return std::unexpected(thread.error());
  clipboard->thread_ = std::move(*thread);
  return clipboard;
}

OwnedClipboard::~OwnedClipboard() {
  owner_->queue.request_stop();
  thread_.join();
}

Result<std::vector<std::string>> OwnedClipboard::list_clipboard_formats() {
  auto types = owner_->queue.run<std::vector<std::string>>([o = owner_.get()] { return o->types(); });
  if (!types) return fail("Open clipboard error, code = " + types.error().full());
  return types;
}

Result<std::optional<std::string>> OwnedClipboard::read_clipboard_text() {
  auto text = owner_->queue.run<std::optional<std::string>>([o = owner_.get()] { return o->text_value(); });
  if (!text) return fail("Get text error, code = " + text.error().full());
  return text;
}

Result<void> OwnedClipboard::own(ClipboardValue value, std::string_view failure) {
  auto done = owner_->queue.run<void>([o = owner_.get(), value = std::move(value)] { return o->own(value); });
  if (!done) return fail(std::string(failure) + done.error().full());
  return {};
}

Result<void> OwnedClipboard::write_clipboard_text(std::string text) {
  return own({ClipboardValue::Kind::text, std::make_shared<const std::string>(std::move(text))},
             "set text error, code = ");
}

Result<void> OwnedClipboard::write_clipboard_image(const std::string& path) {
  auto canonical = check_clipboard_file_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  auto png = clipboard_png_of_file(*canonical);
  if (!png) return std::unexpected(png.error());
  return own({ClipboardValue::Kind::image, std::make_shared<const std::string>(std::move(*png))},
             "set image error, code = ");
}

Result<void> OwnedClipboard::write_clipboard_file(const std::string& path) {
  auto canonical = check_clipboard_file_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  return own({ClipboardValue::Kind::file_url, std::make_shared<const std::string>(file_url(*canonical))},
             "set files error, code = ");
}

// The tools check the path before the call where a grant names it; a mode
// without grants leaves the check to this one.
Result<std::string> check_clipboard_file_path(const std::string& path) {
  if (!path.starts_with('/')) return fail("clipboard file paths must be absolute");
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(canonical, ec)) || ec) {
    return fail("clipboard path must identify an existing file");
  }
  return canonical.string();
}

std::string gnome_copied_files(std::string_view url) { return "copy\n" + std::string(url); }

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

Result<std::string> clipboard_png_of_file(const std::string& path) {
  auto read = velmoran::fs::read_file_identified(path, kClipboardImageLimit);
  if (!read) return std::unexpected(read.error());
  if (!*read) return fail("clipboard path must identify an existing file");
  const std::string& bytes = (*read)->bytes;
  namespace picture = velmoran::picture;
  const auto format = picture::recognise_picture(bytes);
  if (!format || (*format != picture::PictureFormat::png && *format != picture::PictureFormat::jpeg &&
                  *format != picture::PictureFormat::bmp)) {
    return fail("the file is not a PNG, JPEG or BMP image");
  }
  auto decoded = picture::decode_picture(bytes, *format);
  if (!decoded) return std::unexpected(decoded.error());
  return picture::encode_png(*decoded, picture::PngOptions{.compression = 1});
}

}  // namespace quv::desktop
