#pragma once

// The platform on Qt's QtGui: the QGuiApplication event loop, raster
// windows painted with the scene painter, screens, clipboard and URLs.

#include <memory>

#include "base/result.hpp"
#include "ui/platform.hpp"

namespace velmoran::ui {

class QtPlatform final : public Platform {
 public:
  // Whether windows can show here, asked before Qt, which aborts the
  // process where they cannot: the X display must answer within a few
  // seconds, unless QT_QPA_PLATFORM names a platform that needs none. This
  // build draws on a Wayland session only through Xwayland. Fails with what
  // was tried and what to do.
  static Result<void> can_show();
  // Makes the QGuiApplication if the process has none yet.
  QtPlatform(int& argc, char** argv);
  ~QtPlatform() override;

  [[nodiscard]] Dispatcher& dispatcher() override;
  std::unique_ptr<PlatformWindow> open_window(const WindowOptions& options) override;
  void run(std::function<void()> on_launch) override;
  void quit() override;
  [[nodiscard]] std::vector<Display> displays() const override;
  void open_url(std::string_view url) override;
  void write_to_clipboard(std::string_view text) override;
  [[nodiscard]] std::string read_from_clipboard() override;
  [[nodiscard]] std::optional<ClipboardImage> read_image_from_clipboard() override;
  [[nodiscard]] bool compositor_running() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmoran::ui
