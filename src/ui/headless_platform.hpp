#pragma once

// A platform without a display: windows of a fixed size that keep what they
// were asked to present, an in-memory clipboard, and whatever dispatcher the
// caller brings (a deterministic one in tests).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QRect>

#include "ui/platform.hpp"

class QImage;

namespace velmoran::ui {

class BackBuffer;

class HeadlessWindow final : public PlatformWindow {
 public:
  HeadlessWindow(Dispatcher& dispatcher, Size size, float scale);
  ~HeadlessWindow() override;

  [[nodiscard]] Size content_size() const override { return size_; }
  [[nodiscard]] float scale_factor() const override { return scale_; }
  [[nodiscard]] Duration refresh_interval() const override { return std::chrono::microseconds(16667); }
  void request_frame() override;
  void present(const Scene& scene, const Damage& damage) override;
  void set_title(std::string_view title) override { title_ = title; }
  [[nodiscard]] std::string title() const override { return title_; }
  void set_background_appearance(WindowBackgroundAppearance a) override { appearance_ = a; }
  void set_cursor(CursorStyle cursor) override { cursor_ = cursor; }
  [[nodiscard]] WindowBounds window_bounds() const override { return bounds_; }
  [[nodiscard]] bool is_minimized() const override { return minimized_; }
  void minimize() override;
  void toggle_maximized() override;
  void start_move() override { ++moves_started_; }
  void close() override;
  [[nodiscard]] bool is_active() const override { return active_; }
  void activate() override { set_active(true); }
  void set_input_handler(InputHandler* handler) override { input_handler_ = handler; }
  void input_method_changed(bool text_changed) override { ++(text_changed ? input_text_changes_ : input_selection_changes_); }
  void access_tree_changed(std::shared_ptr<const AccessTree>) override {}
  // Tests read the tree from the window, when they need it.
  [[nodiscard]] bool wants_access_tree() const override { return false; }

  // Resizes as a window manager would.
  void resize(Size size);
  // Places it (and maximises or fills the screen) as a window manager would.
  void place(WindowBounds bounds) { bounds_ = bounds; }
  [[nodiscard]] CursorStyle cursor() const { return cursor_; }
  [[nodiscard]] WindowBackgroundAppearance applied_appearance() const { return appearance_; }
  [[nodiscard]] int moves_started() const { return moves_started_; }
  // Activates or deactivates it as a window manager would.
  void set_active(bool active);
  [[nodiscard]] InputHandler* input_handler() const { return input_handler_; }
  // Paints what it is asked to present into a picture kept from frame to
  // frame, as a window on a screen does; off unless asked for.
  void keep_back_buffer();
  // Null while no back buffer is kept.
  [[nodiscard]] const QImage* back_buffer() const;
  // The device pixels the last frame painted into it.
  [[nodiscard]] const std::vector<QRect>& last_painted() const { return last_painted_; }
  // How often the input method was told of a new text or of a new selection only.
  [[nodiscard]] int input_text_changes() const { return input_text_changes_; }
  [[nodiscard]] int input_selection_changes() const { return input_selection_changes_; }

 private:
  Dispatcher& dispatcher_;
  Size size_;
  float scale_;
  std::string title_;
  WindowBackgroundAppearance appearance_ = WindowBackgroundAppearance::Opaque;
  CursorStyle cursor_ = CursorStyle::Arrow;
  WindowBounds bounds_{WindowBounds::State::Windowed, {{0, 0}, {0, 0}}};
  bool minimized_ = false;
  bool frame_pending_ = false;
  bool active_ = true;
  int moves_started_ = 0;
  InputHandler* input_handler_ = nullptr;
  int input_text_changes_ = 0, input_selection_changes_ = 0;
  std::unique_ptr<BackBuffer> back_buffer_;
  std::vector<QRect> last_painted_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class HeadlessPlatform final : public Platform {
 public:
  explicit HeadlessPlatform(std::unique_ptr<Dispatcher> dispatcher, Size window_size = {1100, 720}, float scale = 1);

  [[nodiscard]] Dispatcher& dispatcher() override { return *dispatcher_; }
  std::unique_ptr<PlatformWindow> open_window(const WindowOptions& options) override;
  void run(std::function<void()> on_launch) override { on_launch(); }
  void quit() override { quit_ = true; }
  [[nodiscard]] std::vector<Display> displays() const override {
    return {Display{1, {{0, 0}, {1920, 1080}}, true, {{0, 0}, {1920, 1080}}}};
  }
  void open_url(std::string_view url) override {
    opened_urls_.emplace_back(url);
    if (browser_) browser_(url);
  }
  void write_to_clipboard(std::string_view text) override {
    clipboard_ = text;
    clipboard_image_.reset();
  }
  [[nodiscard]] std::string read_from_clipboard() override { return clipboard_; }
  [[nodiscard]] std::optional<ClipboardImage> read_image_from_clipboard() override {
    return clipboard_.empty() ? clipboard_image_ : std::nullopt;
  }
  // An image in place of the clipboard's text.
  void write_image_to_clipboard(ClipboardImage image) {
    clipboard_.clear();
    clipboard_image_ = std::move(image);
  }
  [[nodiscard]] bool compositor_running() const override { return compositor_; }

  void set_compositor_running(bool on) { compositor_ = on; }
  [[nodiscard]] const std::vector<std::string>& opened_urls() const { return opened_urls_; }
  // What a browser does with each address opened, for tests of a road that goes through one.
  void set_browser(std::function<void(std::string_view)> browser) { browser_ = std::move(browser); }
  [[nodiscard]] bool quit_requested() const { return quit_; }

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
  Size window_size_;
  float scale_;
  std::string clipboard_;
  std::optional<ClipboardImage> clipboard_image_;
  std::vector<std::string> opened_urls_;
  std::function<void(std::string_view)> browser_;
  bool compositor_ = false;
  bool quit_ = false;
};

}  // namespace velmoran::ui
