#pragma once

// What the layer needs of the system: windows that present scenes and
// deliver input (pointer, keys, the input method), the event loop's
// dispatcher, displays, the clipboard and the URL opener.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/clipboard.hpp"
#include "ui/executor.hpp"
#include "ui/geometry.hpp"
#include "ui/keystroke.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

struct Scene;
struct Damage;
class AccessTree;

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
  // The program's name to the window system (WM_CLASS on X11).
  std::string app_id;
  std::optional<Bounds> bounds;  // the restore bounds when it opens maximised or full screen
  WindowBounds::State state = WindowBounds::State::Windowed;
  bool client_decorations = false;  // the program draws its own title bar
  WindowBackgroundAppearance background = WindowBackgroundAppearance::Opaque;
  Size min_size;
};

struct Display {
  std::uint32_t id = 0;
  Bounds bounds;
  bool primary = false;
  // What windows may take: the bounds less the panels the desktop keeps there.
  Bounds work_area;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
struct MouseDown {
  Point position;
  MouseButton button = MouseButton::Left;
  // 2 for the second press of a double click, 3 for a triple click, ...
  int click_count = 1;
  Modifiers modifiers;
};
struct MouseUp {
  Point position;
  MouseButton button = MouseButton::Left;
  int click_count = 1;
  Modifiers modifiers;
};
struct MouseMove {
  Point position;
  std::optional<MouseButton> pressed;
  Modifiers modifiers;
};
struct MouseExited {};
enum class TouchPhase : std::uint8_t { Started, Moved, Ended };
// A wheel turns by lines, a touchpad or a precise wheel by pixels.
struct ScrollDelta {
  enum class Unit : std::uint8_t { Pixels, Lines };
  Point amount;  // positive y scrolls content down toward its start
  Unit unit = Unit::Pixels;
  [[nodiscard]] Point pixels(float line_height) const {
    return unit == Unit::Lines ? Point{amount.x * line_height, amount.y * line_height} : amount;
  }
};
struct ScrollWheel {
  Point position;
  ScrollDelta delta;
  TouchPhase phase = TouchPhase::Moved;
  Modifiers modifiers;
};
struct KeyDown {
  Keystroke keystroke;
  bool is_held = false;  // repeated while the key is held down
};
struct KeyUp {
  Keystroke keystroke;
};
struct ModifiersChanged {
  Modifiers modifiers;
};
using PlatformInput =
    std::variant<MouseDown, MouseUp, MouseMove, MouseExited, ScrollWheel, KeyDown, KeyUp, ModifiersChanged>;

// Counts presses that follow each other closely, at about one place, as
// one double, triple, ... click.
class ClickCounter {
 public:
  ClickCounter(Duration interval, float distance) : interval_(interval), distance_(distance) {}
  int press(Point at, MouseButton button, TimePoint now);

 private:
  Duration interval_;
  float distance_;
  Point last_at_;
  MouseButton last_button_ = MouseButton::Left;
  TimePoint last_time_{};
  int count_ = 0;
};

// A range of a text in UTF-16 code units, as input methods count it.
struct Utf16Range {
  std::size_t start = 0, end = 0;
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};
struct Utf16Selection {
  Utf16Range range;
  bool reversed = false;  // the caret sits at the start
  friend bool operator==(const Utf16Selection&, const Utf16Selection&) = default;
};

// A text input as the platform's input method addresses it. Text elements
// register one for their focus handle while they paint; the window hands
// the platform one that speaks for whichever input has the focus. A range
// left out means the marked text if there is some, else the selection.
// What a text input asks of the input method: a secret's field hides its
// text, marks it sensitive and wants no prediction.
struct InputHints {
  bool hidden = false;
  bool sensitive = false;
  bool no_prediction = false;
  friend bool operator==(const InputHints&, const InputHints&) = default;
};

class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // None while no text input has the focus.
  [[nodiscard]] virtual std::optional<Utf16Selection> selected_text_range() = 0;
  [[nodiscard]] virtual std::optional<Utf16Range> marked_text_range() = 0;
  // The text of a range moved onto character boundaries; `adjusted` says where it moved.
  [[nodiscard]] virtual std::optional<std::string> text_for_range(Utf16Range range,
                                                                  std::optional<Utf16Range>& adjusted) = 0;
  virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) = 0;
  // Input-method composition: the new text becomes the marked text; the
  // selection, when given, is relative to it.
  virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                              std::optional<Utf16Range> selected) = 0;
  virtual void unmark_text() = 0;
  // The input method moves the selection (its ends in either order).
  virtual void select_range(Utf16Range range) = 0;
  // In window coordinates.
  [[nodiscard]] virtual std::optional<Bounds> bounds_for_range(Utf16Range range) = 0;
  [[nodiscard]] virtual std::optional<std::size_t> character_index_for_point(Point point) = 0;
  [[nodiscard]] virtual InputHints input_hints() { return {}; }
};

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;

  [[nodiscard]] virtual Size content_size() const = 0;
  [[nodiscard]] virtual float scale_factor() const = 0;
  [[nodiscard]] virtual Duration refresh_interval() const = 0;
  // Asks for on_frame to be called for the next frame.
  virtual void request_frame() = 0;
  // Shows a frame; only the damage differs from the frame shown before.
  virtual void present(const Scene& scene, const Damage& damage) = 0;
  virtual void set_title(std::string_view title) = 0;
  [[nodiscard]] virtual std::string title() const = 0;
  virtual void set_background_appearance(WindowBackgroundAppearance appearance) = 0;
  virtual void set_cursor(CursorStyle cursor) = 0;
  [[nodiscard]] virtual WindowBounds window_bounds() const = 0;
  [[nodiscard]] virtual bool is_minimized() const = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximized() = 0;
  virtual void start_move() = 0;
  virtual void close() = 0;
  // Whether the window has the keyboard (is the active window).
  [[nodiscard]] virtual bool is_active() const = 0;
  // Brings it to the front and asks for the keyboard.
  virtual void activate() = 0;
  // The window's text input for the input method, for the window's life.
  virtual void set_input_handler(InputHandler* handler) = 0;
  // The focused input's text (or only its selection) changed, or the
  // focus moved to or from a text input.
  virtual void input_method_changed(bool text_changed) = 0;
  // The access tree of the frame just drawn, for assistive technology.
  virtual void access_tree_changed(std::shared_ptr<const AccessTree> tree) = 0;
  // Whether it takes every frame's access tree; when not, a tree is built
  // only once it calls on_access_wanted (or the window's is read).
  [[nodiscard]] virtual bool wants_access_tree() const { return true; }

  std::function<void()> on_frame;
  std::function<void(const PlatformInput&)> on_input;
  std::function<void()> on_bounds_changed;
  std::function<void()> on_state_changed;
  std::function<void()> on_closed;
  std::function<void()> on_active_changed;
  // Builds the last frame's access tree, if it is not, and hands it over.
  std::function<void()> on_access_wanted;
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
  // The clipboard's image when it holds one and no text.
  [[nodiscard]] virtual std::optional<ClipboardImage> read_image_from_clipboard() = 0;
  // Whether something blends windows with what lies beneath them.
  [[nodiscard]] virtual bool compositor_running() const = 0;
};

}  // namespace velmoran::ui
