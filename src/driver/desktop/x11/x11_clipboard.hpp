#pragma once

// The clipboard on X11: a thread with a connection of its own and an
// unmapped window that owns CLIPBOARD after each write for as long as the
// driver runs, serving its text, image or file targets (INCR for values
// above the server's request size), and that reads other owners' values
// with ConvertSelection under a 2 s deadline. At its end a running
// clipboard manager is asked to keep what it owned (SAVE_TARGETS).

#include <memory>
#include <optional>
#include <string>

#include "driver/desktop/clipboard.hpp"

namespace quv::desktop::x11 {

class X11Clipboard final : public ClipboardBackend {
 public:
  // Connects to `display` (none: DISPLAY) and starts the owner thread.
  static velmoran::Result<std::shared_ptr<X11Clipboard>> start(std::optional<std::string> display = std::nullopt);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  velmoran::Result<std::vector<std::string>> available_types() override;
  velmoran::Result<std::optional<std::string>> read_text() override;
  velmoran::Result<void> write_text(std::string text) override;
  velmoran::Result<void> write_image(const std::string& path) override;
  velmoran::Result<void> write_file_url(const std::string& path) override;

  struct Owner;

 private:
  explicit X11Clipboard(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace quv::desktop::x11
