#pragma once

// The system clipboard as the clipboard tools reach it: the types it offers,
// its plain text, and replacing it with one text, image or file reference.
// Every operation blocks; each answers its value or an error whose text
// starts with the operation's prefix ("Get text error, code = " ...).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/threads.hpp"
#include "driver/desktop/owner_queue.hpp"

namespace quv::desktop {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The names of the types the clipboard offers now; empty without an owner.
  virtual velmoran::Result<std::vector<std::string>> list_clipboard_formats() = 0;
  // The plain text, none when the clipboard holds none.
  virtual velmoran::Result<std::optional<std::string>> read_clipboard_text() = 0;
  virtual velmoran::Result<void> write_clipboard_text(std::string text) = 0;
  // The picture of the image file at the absolute path (PNG, JPEG or BMP).
  virtual velmoran::Result<void> write_clipboard_image(const std::string& path) = 0;
  // A reference to the file at the absolute path, as its file URL.
  virtual velmoran::Result<void> write_clipboard_file(const std::string& path) = 0;
};

// What one write offers, before a protocol names its types.
struct ClipboardValue {
  enum class Kind { text, image, file_url };
  Kind kind = Kind::text;
  std::shared_ptr<const std::string> bytes;  // UTF-8 text, a PNG, or a file's URL
};

// The thread that owns a protocol's clipboard connection: it serves other
// clients' pastes of what it owns, and runs the calls its queue hands it.
class ClipboardOwner {
 public:
  virtual ~ClipboardOwner() = default;
  // On the owner's thread.
  virtual velmoran::Result<std::vector<std::string>> types() = 0;
  virtual velmoran::Result<std::optional<std::string>> text_value() = 0;
  virtual velmoran::Result<void> own(const ClipboardValue& value) = 0;
  // Serves until the queue asks it to stop, then ends the queue.
  virtual void loop() = 0;

  OwnerQueue queue;
};

// The clipboard tools' backend over an owner thread.
class OwnedClipboard final : public ClipboardBackend {
 public:
  // Starts the owner's thread.
  static velmoran::Result<std::shared_ptr<ClipboardBackend>> start(std::shared_ptr<ClipboardOwner> owner);
  ~OwnedClipboard() override;
  OwnedClipboard(const OwnedClipboard&) = delete;
  OwnedClipboard& operator=(const OwnedClipboard&) = delete;

  velmoran::Result<std::vector<std::string>> list_clipboard_formats() override;
  velmoran::Result<std::optional<std::string>> read_clipboard_text() override;
  velmoran::Result<void> write_clipboard_text(std::string text) override;
  velmoran::Result<void> write_clipboard_image(const std::string& path) override;
  velmoran::Result<void> write_clipboard_file(const std::string& path) override;

 private:
  explicit OwnedClipboard(std::shared_ptr<ClipboardOwner> owner) : owner_(std::move(owner)) {}
  velmoran::Result<void> own(ClipboardValue value, std::string_view failure);
  std::shared_ptr<ClipboardOwner> owner_;
  velmoran::threads::Joinable thread_;
};

// The file an image or file write names, as its canonical path: the path
// must be absolute and lead to an existing regular file.
velmoran::Result<std::string> check_clipboard_file_path(const std::string& path);

// "file://" and the path with every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_url(std::string_view absolute_path);

// The image file at the path (PNG, JPEG or BMP, at most 64 MiB) as the PNG
// a clipboard offers.
velmoran::Result<std::string> clipboard_png_of_file(const std::string& path);

// What the file managers' own type holds for a copied file's URL.
std::string gnome_copied_files(std::string_view url);

// A read of another owner's value gives up after this; a paste whose reader
// stops taking bytes is dropped after the idle limit.
inline constexpr auto kClipboardReadDeadline = std::chrono::seconds(2);
inline constexpr auto kClipboardTransferIdle = std::chrono::seconds(10);

// Clipboard texts are read up to these sizes and images up to 64 MiB; a
// larger offer fails the read.
inline constexpr std::size_t kClipboardTextLimit = std::size_t{16} << 20;
inline constexpr std::size_t kClipboardImageLimit = std::size_t{64} << 20;

}  // namespace quv::desktop
