#pragma once

// The product's desktop port on Linux: the X11 display through xcb (EWMH
// for the window manager's view of the windows, X-Resource for process ids,
// Composite and MIT-SHM for pixels, RandR for monitors) and the
// accessibility tree through AT-SPI. Every X request's error is read on its
// own. The root's subwindows stay redirected (automatically) for the
// connection's life, so each top-level window keeps its own pixels while
// other windows cover it.

#include <memory>
#include <optional>
#include <string>

#include "driver/desktop/port.hpp"

namespace quv::desktop::x11 {

class X11Desktop final : public DesktopPort {
 public:
  // Connects to `display` (none: DISPLAY). Without a reachable display
  // every call answers why.
  static std::shared_ptr<X11Desktop> connect(std::optional<std::string> display = std::nullopt);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  [[nodiscard]] Platform platform() const override { return Platform::linux; }
  [[nodiscard]] const DesktopWords& words() const override { return x11_words(); }
  [[nodiscard]] std::optional<std::string> unreachable() const override;

  std::vector<WindowId> top_level_windows() override;
  bool is_visible(WindowId window) override;
  bool is_minimized(WindowId window) override;
  std::optional<std::uint32_t> window_pid(WindowId window) override;
  std::optional<std::string> window_title(WindowId window) override;
  Result<Rect> window_rect(WindowId window) override;
  std::optional<bool> is_cloaked(WindowId window) override;
  std::optional<std::string> class_name(WindowId window) override;
  std::optional<std::string> process_image_path(WindowId window) override;
  std::optional<std::string> toolkit_name(WindowId window) override;
  std::optional<WindowId> window_at(std::int32_t x, std::int32_t y) override;

  Result<std::unique_ptr<TreeReader>> open_tree_reader() override;
  Result<void> probe_accessibility() override;
  bool synthetic_input_available() override;
  Result<std::vector<ElementAction>> element_actions(const ElementRef& element) override;
  Result<void> do_element_action(const ElementRef& element, std::size_t index) override;
  Result<std::uint8_t> click_patterns(const ElementRef& element) override;
  Result<void> do_click_pattern(const ElementRef& element, Pattern pattern) override;
  Result<std::vector<ActionElement>> window_elements(WindowId window) override;
  Result<std::optional<ElementRef>> focused_editable(WindowId window) override;
  Result<void> insert_text_at_caret(const ElementRef& element, std::string_view text) override;
  bool same_element(const ElementRef& a, const ElementRef& b) override;
  Result<std::int32_t> caret_offset(const ElementRef& element) override;
  Result<void> set_caret_offset(const ElementRef& element, std::int32_t offset) override;

  Result<BgraFrame> render_window(WindowId window, const ScreenRect& area) override;
  std::vector<Rect> monitors() override;
  std::expected<BgraFrame, ScreenCopyError> copy_screen(const ScreenRect& area) override;
  Result<ScreenRect> primary_screen() override;
  Result<void> probe_capture_device() override;

  std::optional<WindowId> foreground_window() override;
  void request_foreground(WindowId window) override;
  bool activation_processed(WindowId window) override;
  std::optional<WindowId> owner_window(WindowId window) override;
  void raise_window(WindowId window) override;
  bool minimize_window(WindowId window) override;
  std::optional<std::string> startup_id(WindowId window) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override;
  std::optional<Rect> frame_extents(WindowId window) override;
  Result<std::unique_ptr<InputAttachment>> attach_input(WindowId window) override;

  InteractiveDesktopProbe probe_interactive_desktop() override;
  Result<std::string> element_text(const ElementRef& element) override;
  Result<void> set_element_text(const ElementRef& element, std::string_view text) override;
  Result<std::optional<std::string>> set_element_text_read_back(const ElementRef& element,
                                                                std::string_view text) override;
  Result<void> scroll_element(const ElementRef& element, bool horizontal, std::int32_t steps, bool page) override;
  Result<void> scroll_element_into_view(const ElementRef& element) override;

  Result<WindowFrame> window_frame(WindowId window) override;
  Result<void> apply_window_frame(WindowId window, const ScreenRect& outer) override;
  bool is_maximized(WindowId window) override;
  Result<void> set_topmost(WindowId window, bool above) override;
  void flush_presentation() override;
  std::optional<std::string> process_image(std::uint32_t pid) override;
  std::optional<std::uint32_t> process_session(std::uint32_t pid) override;
  Result<ValueWrite> write_element_value(const ElementRef& element, std::string_view value) override;
  Result<std::optional<FocusedElement>> focused_element() override;
  std::optional<bool> element_enabled(const ElementRef& element) override;
  std::optional<bool> element_offscreen(const ElementRef& element) override;
  std::pair<std::optional<bool>, bool> element_enabled_in_window(const ElementRef& element, WindowId window) override;
  std::pair<std::optional<bool>, Result<std::string>> element_enabled_and_text(const ElementRef& element) override;
  Result<void> focus_element(const ElementRef& element) override;
  std::optional<bool> element_has_focus(const ElementRef& element) override;
  bool element_unanswered(const ElementRef& element) override;
  bool window_unanswered(WindowId window) override;

  std::optional<double> display_scale_factor() override;
  Result<void> set_window_mapped(WindowId window, bool mapped) override;
  Result<std::optional<std::string>> element_attribute(const ElementRef& element, std::string_view name) override;

  struct State;

 private:
  explicit X11Desktop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quv::desktop::x11
