#pragma once

// The private screen's desktop port: a Wayland display under sway, operated
// by its pixels. The screen's picture comes through wlr-screencopy, pointer
// input through the virtual-pointer protocol, keys and text through the
// virtual-keyboard protocol with a keymap made for the keys sent, windows
// from sway's IPC tree (SWAYSOCK). There is no accessibility tree.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver/desktop/port.hpp"

namespace quv::desktop::wayland {

// The driver takes the Wayland port when QUV_DRIVER_RS_ENABLE_WAYLAND is
// "1" and WAYLAND_DISPLAY names a display.
bool wayland_selected();
// Why the selected Wayland display cannot be used, or none.
std::optional<std::string> wayland_unavailable_reason();

class WaylandDesktop final : public DesktopPort {
 public:
  // Connects to WAYLAND_DISPLAY. Without a display, every call answers why.
  static std::shared_ptr<WaylandDesktop> connect();
  ~WaylandDesktop() override;
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  [[nodiscard]] Platform platform() const override { return Platform::linux; }
  [[nodiscard]] const DesktopWords& words() const override;
  [[nodiscard]] std::optional<std::string> unreachable() const override;

  std::vector<WindowId> top_level_windows() override;
  bool is_visible(WindowId window) override;
  bool is_minimized(WindowId) override { return false; }
  std::optional<std::uint32_t> window_pid(WindowId window) override;
  std::optional<std::string> window_title(WindowId window) override;
  Result<Rect> window_rect(WindowId window) override;
  std::optional<bool> is_cloaked(WindowId) override { return false; }
  std::optional<std::string> class_name(WindowId window) override;
  std::optional<WindowId> window_at(std::int32_t x, std::int32_t y) override;

  Result<std::unique_ptr<TreeReader>> open_tree_reader() override;
  Result<void> probe_accessibility() override;
  bool synthetic_input_available() override;

  Result<BgraFrame> render_window(WindowId window, const ScreenRect& area) override;
  std::vector<Rect> monitors() override;
  std::expected<BgraFrame, ScreenCopyError> copy_screen(const ScreenRect& area) override;
  Result<ScreenRect> primary_screen() override;
  Result<void> probe_capture_device() override;

  std::optional<WindowId> foreground_window() override;
  void request_foreground(WindowId window) override;
  bool activation_processed(WindowId window) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override;
  Result<std::unique_ptr<InputAttachment>> attach_input(WindowId window) override;
  std::optional<std::string> window_input_refusal() override;
  InteractiveDesktopProbe probe_interactive_desktop() override;

  struct State;

 private:
  explicit WaylandDesktop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quv::desktop::wayland
