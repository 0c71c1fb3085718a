#pragma once

// Synthetic input on X11: the window manager's active window (EWMH),
// XTest key, button and motion events, the keyboard layout through
// xkbcommon, and `_NET_WM_PING` round trips as proof that a client read
// the input queued before them (a client answers a ping only once it has
// handled the events ahead of it). A connection of its own receives the
// ping answers.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver/desktop/port.hpp"

namespace quv::desktop::x11 {

class X11Input {
 public:
  // Connects to the display; an error when it or XTest is missing.
  static Result<std::unique_ptr<X11Input>> connect(const std::string& display);
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  std::optional<WindowId> active_window();
  void activate(WindowId window);
  void raise(WindowId window);
  bool focus_inside(WindowId window);
  std::optional<WindowId> transient_for(WindowId window);
  // One delivery at a time: a second waits for the first to let go.
  Result<std::unique_ptr<InputAttachment>> attach(WindowId window);

  // Whether the client answers `_NET_WM_PING` within `limit`.
  bool ping(WindowId window, std::chrono::milliseconds limit);

  struct State;

 private:
  explicit X11Input(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quv::desktop::x11
