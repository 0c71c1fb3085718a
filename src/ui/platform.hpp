#pragma once

// What the layer needs of the system: windows that present scenes and
// deliver input, the event loop's dispatcher, displays, the clipboard and
// the URL opener.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/executor.hpp"
#include "ui/geometry.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

struct Scene;

// Opaque always; Transparent and Blurred only where a compositor blends the
// window, else they fall back to opaque.
enum class WindowBackgroundAppearance : std::uint8_t { Opaque, Transparent, Blurred };

// Areas of a window drawn by the program that the window system acts on.
enum class WindowControlArea : std::uint8_t { Drag, Close, Max, Min };

struct WindowBounds {
  enum class State : std::uint8_t { Windowed, Maximized, Fullscreen };
  State state = State::Windowed;
  Bounds bounds;  // the restore bounds when maximised or full screen
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

struct WindowOptions {
  std::string title;
  std::string app_id;
  std::optional<Bounds> bounds;
  bool client_decorations = false;  // the program draws its own title bar
  WindowBackgroundAppearance background = WindowBackgroundAppearance::Opaque;
  Size min_size;
};

struct Display {
  std::uint32_t id = 0;
  Bounds bounds;
  bool primary = false;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
struct MouseDown {
  Point position;
  MouseButton button = MouseButton::Left;
  int click_count = 1;
};
struct MouseUp {
  Point position;
  MouseButton button = MouseButton::Left;
  int click_count = 1;
};
struct MouseMove {
  Point position;
  std::optional<MouseButton> pressed;
};
struct MouseExited {};
enum class TouchPhase : std::uint8_t { Started, Moved, Ended };
struct ScrollWheel {
  Point position;
  Point delta;  // pixels; positive y scrolls content down toward its start
  TouchPhase phase = TouchPhase::Moved;
};
using PlatformInput = std::variant<MouseDown, MouseUp, MouseMove, MouseExited, ScrollWheel>;

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;

  [[nodiscard]] virtual Size content_size() const = 0;
  [[nodiscard]] virtual float scale_factor() const = 0;
  [[nodiscard]] virtual Duration refresh_interval() const = 0;
  // Asks for on_frame to be called for the next frame.
  virtual void request_frame() = 0;
  virtual void present(const Scene& scene) = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual void set_background_appearance(WindowBackgroundAppearance appearance) = 0;
  virtual void set_cursor(CursorStyle cursor) = 0;
  [[nodiscard]] virtual WindowBounds window_bounds() const = 0;
  [[nodiscard]] virtual bool is_minimized() const = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximized() = 0;
  virtual void start_move() = 0;
  virtual void close() = 0;

  std::function<void()> on_frame;
  std::function<void(const PlatformInput&)> on_input;
  std::function<void()> on_bounds_changed;
  std::function<void()> on_state_changed;
  std::function<void()> on_closed;
};

class Platform {
 public:
  virtual ~Platform() = default;
  [[nodiscard]] virtual Dispatcher& dispatcher() = 0;
  virtual std::unique_ptr<PlatformWindow> open_window(const WindowOptions& options) = 0;
  // Runs the event loop until quit; on_launch runs once it is up.
  virtual void run(std::function<void()> on_launch) = 0;
  virtual void quit() = 0;
  [[nodiscard]] virtual std::vector<Display> displays() const = 0;
  virtual void open_url(std::string_view url) = 0;
  virtual void write_to_clipboard(std::string_view text) = 0;
  [[nodiscard]] virtual std::string read_from_clipboard() = 0;
  // Whether something blends windows with what lies beneath them.
  [[nodiscard]] virtual bool compositor_running() const = 0;
};

}  // namespace velmoran::ui
