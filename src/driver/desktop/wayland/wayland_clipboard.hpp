#pragma once

// The private screen's clipboard through the wlroots data-control protocol:
// a thread with a Wayland connection of its own that owns the selection
// after each write for as long as the driver runs, serving its text, image
// or file types, and that reads other owners' values under a 2 s deadline.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/desktop/clipboard.hpp"

namespace quv::desktop::wayland {

class WaylandClipboard final : public ClipboardBackend {
 public:
  // Connects to WAYLAND_DISPLAY and starts the owner thread.
  static velmoran::Result<std::shared_ptr<WaylandClipboard>> start();
  ~WaylandClipboard() override;
  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;

  velmoran::Result<std::vector<std::string>> available_types() override;
  velmoran::Result<std::optional<std::string>> read_text() override;
  velmoran::Result<void> write_text(std::string text) override;
  velmoran::Result<void> write_image(const std::string& path) override;
  velmoran::Result<void> write_file_url(const std::string& path) override;

  struct Owner;

 private:
  explicit WaylandClipboard(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace quv::desktop::wayland
