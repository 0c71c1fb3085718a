#pragma once

// The overlay window on X11, over a connection of its own: override-redirect,
// 32-bit ARGB, click-through (an empty input region). Without a compositor
// transparent pixels would paint black, so the window is then shaped to the
// drawn pixels. Frames reach the server through shared memory.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "driver/cursor/overlay/overlay.hpp"

namespace quv::cursor::overlay {

class X11OverlayWindow;

// Runs the overlay thread ("quv-overlay-win") until stop() or the end of
// the X connection. Without a display the thread ends at once and posts are
// dropped.
class OverlayThread {
 public:
  // `display`: none for $DISPLAY.
  static std::unique_ptr<OverlayThread> start(Overlay& overlay, const OverlayConfig& config,
                                              std::optional<std::string> display = std::nullopt);
  ~OverlayThread();  // ends the loop and waits for it
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quv::cursor::overlay
