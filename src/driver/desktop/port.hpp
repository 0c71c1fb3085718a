#pragma once

// The desktop port: the primitives the desktop services touch, one call per
// platform step, in one part per concern (windows, trees, capture, input). The services (tree walk, window lists, capture chain,
// health) are written once over it; X11Desktop is the product's port and a
// simulated Windows-shaped desktop pins the Windows-only branches in tests.
//
// Every call blocks its thread; the services call them on worker threads.
// A step the backend has no counterpart for keeps its default.

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/desktop/words.hpp"

namespace quv::desktop {

using velmoran::Error;
using velmoran::Result;

// A top-level window's id: the Windows handle or the X11 client window.
using WindowId = std::uint64_t;

enum class Platform : std::uint8_t { windows, linux };

// Edges in physical screen pixels.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A point in physical screen pixels.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An origin and a size in physical screen pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// A window's two rectangles: the outer one a move sets (the window
// rectangle; on X11 the client area) and the visible one the window
// listings report (the compositor's frame; on X11 the client grown by the
// window manager's frame).
struct WindowFrame {
  ScreenRect outer;
  ScreenRect visible;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// Pixels of four bytes in blue, green, red, alpha order, rows top down, no
// padding: width * height * 4 bytes.
struct BgraFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- accessibility ----

// A live accessible object (a UI Automation element, an AT-SPI object); the
// port that made it knows its type. Records hold it for later actions.
class Element {
 public:
  virtual ~Element() = default;
  // Whether the read that made it saw it enabled; none when it kept no
  // such state. Never a substitute for asking before an action: toolkits
  // answer an action on a disabled element as done.
  std::optional<bool> enabled_as_read;
  // Whether the window it was read in is a Chromium-family one, as the read
  // found it; none when the read did not ask. A window keeps its class and
  // an application its toolkit, so actions on the element need not ask again.
  std::optional<bool> chromium_as_read;
};
using ElementRef = std::shared_ptr<const Element>;

// The patterns an element offers, as bits.
enum Pattern : std::uint8_t {
  kInvoke = 1 << 0,
  kToggle = 1 << 1,
  kSelectionItem = 1 << 2,
  kExpandCollapse = 1 << 3,
  kValue = 1 << 4,
  kRangeValue = 1 << 5,
  kText = 1 << 6,
  kScroll = 1 << 7,
};

enum class ToggleState : std::uint8_t { off, on, indeterminate };

// What one read of an element gives (a UI Automation cache, one round of
// AT-SPI calls).
struct ElementProps {
  std::string control_type = "Unknown";  // the control type name
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> automation_id;
  std::optional<std::string> help_text;
  std::optional<bool> enabled;
  std::optional<bool> is_password;
  std::optional<ToggleState> toggle_state;  // read with the toggle pattern
  std::optional<bool> selection_selected;   // read with the selection-item pattern
  std::uint8_t patterns = 0;
  // The bounding rectangle; a backend may leave it out for elements that
  // offer no pattern, which get no index and so no rectangle.
  std::optional<Rect> rect;
  bool has_children = false;
};

struct TreeNode {
  ElementRef element;
  ElementProps props;
};

// A child of the desktop root: its element and the process it belongs to
// (an error: the read failed; none: not a 32-bit id).
struct RootChild {
  Result<ElementRef> element;
  Result<std::optional<std::uint32_t>> pid;
};

// One fetch's view of the accessibility layer: its apartment and client
// object, and the request of properties it reads with.
class TreeReader {
 public:
  virtual ~TreeReader() = default;
  // The property request lacked something: the walk starts incomplete.
  [[nodiscard]] virtual bool request_complete() const { return true; }
  // The window's own element (ElementFromHandle).
  virtual Result<ElementRef> window_element(WindowId window) = 0;
  // The element's properties read afresh (BuildUpdatedCache).
  virtual Result<TreeNode> read(const ElementRef& element) = 0;
  // The element's children, each read; an entry that failed is none; an
  // error when the children could not be listed. A reader may stop after
  // `limit` of them, or when the read-ahead's deadline has passed, and
  // count the rest in unread().
  virtual Result<std::vector<std::optional<TreeNode>>> children(const TreeNode& node, std::uint64_t limit) = 0;
  Result<std::vector<std::optional<TreeNode>>> children(const TreeNode& node) {
    return children(node, std::numeric_limits<std::uint64_t>::max());
  }
  // The desktop root's children (the root fallback); an error names the
  // step that failed.
  virtual Result<std::vector<RootChild>> root_children() = 0;

  // The walk's limits, for a backend that reads the subtree under a node
  // ahead of the walk (a level at a time) rather than one node's children
  // at a time; `children` then answers from what was read.
  struct Lookahead {
    std::uint64_t max_depth = 0;  // below the node
    std::uint64_t max_nodes = 0;
    velmoran::time::Clock::Instant deadline;
    const velmoran::time::Clock* clock = nullptr;
  };
  virtual void read_ahead(const TreeNode& /*node*/, const Lookahead& /*limits*/) {}

  // Children the reader left unread to keep to its limits: cut by the
  // deadline, else by a node limit, unless the application went away.
  struct Unread {
    std::uint64_t nodes = 0;
    bool out_of_time = false;
    bool application_gone = false;
  };
  [[nodiscard]] virtual Unread unread() const { return {}; }
};

// An action an element offers (AT-SPI Action, a UI Automation pattern's
// call), with the key binding the toolkit lists for it.
struct ElementAction {
  std::string name;
  std::string key_binding;
};

// An object that offers actions, with its accessible name as read (none:
// it has none or the read failed).
struct ActionElement {
  ElementRef element;
  std::optional<std::string> name;
};

// The legacy accessibility path of one toolkit family on Windows.
struct LegacyNode {
  ElementRef object;
  std::optional<std::int32_t> role;
  std::optional<std::string> name;
  std::optional<std::string> default_action;
  std::optional<ScreenRect> location;
};

// What a value write did.
struct ValueWrite {
  enum class Kind : std::uint8_t {
    combo_typed,      // an editable combo without that option: typed into its text field
    combo_selected,   // a combo with that option: selected (after typing, when editable)
    option_missing,   // a drop-down list without that option; nothing changed
    value_set,        // written through the text or number interface
    combo_value_set,  // written as text into a combo that lists no options
    unsupported,      // the element takes neither text nor a number
  };
  Kind kind = Kind::value_set;
  bool range = false;  // the number interface took it (else the text one)
  bool editable = false;
  bool already = false;
  std::optional<std::string> readback_text;
  std::optional<std::int64_t> readback_index;
  std::int64_t option_index = -1;
  std::vector<std::string> options;  // up to 50, for option_missing
};

// The element with the keyboard focus, as one read gives it.
struct FocusedElement {
  ElementProps props;
  std::string class_name;
  std::optional<bool> value_read_only;
};

// ---- input ----

// One synthetic input event. A key is named by its X11 keysym (a Unicode
// character c is the keysym 0x1000000 + c) and, for backends that speak
// virtual keys, by its virtual key; a pointer event is in root (screen)
// pixel coordinates.
struct InputEvent {
  enum class Kind : std::uint8_t { key, button, motion };
  Kind kind = Kind::key;
  bool down = false;
  std::uint32_t keysym = 0;
  std::uint16_t virtual_key = 0;
  std::uint8_t button = 0;  // 1 left, 2 middle, 3 right, 4-7 wheel
  std::int32_t x = 0;
  std::int32_t y = 0;

  static InputEvent key(std::uint32_t keysym, std::uint16_t virtual_key, bool down) {
    return {Kind::key, down, keysym, virtual_key, 0, 0, 0};
  }
  static InputEvent press(std::uint8_t button, bool down) { return {Kind::button, down, 0, 0, button, 0, 0}; }
  static InputEvent move(std::int32_t x, std::int32_t y) { return {Kind::motion, false, 0, 0, 0, x, y}; }
};

// The input path to the window in front for one delivery. Dropping it
// releases whatever it left pressed (keys, buttons) and undoes any keyboard
// mapping it made for characters off the layout, on every path.
class InputAttachment {
 public:
  virtual ~InputAttachment() = default;
  // Whether the window's client can confirm it read the input; without it a
  // delivery settles after a fixed wait.
  [[nodiscard]] virtual bool confirms_reading() const = 0;
  // Sends the events in order: how many were inserted before the first
  // refusal.
  virtual std::size_t send(std::span<const InputEvent> events) = 0;
  // Waits until the window's client has read everything sent so far.
  virtual bool wait_read(std::chrono::milliseconds limit) = 0;
  // What the input path saw, for a delivery that was not confirmed.
  virtual std::string diagnostics() = 0;
};

// ---- the interactive desktop ----

struct InteractiveDesktopProbe {
  std::optional<WindowId> foreground_window;
  std::optional<std::uint32_t> session_id;
  bool window_station_ok = false;
  std::optional<std::string> window_station_error;
  std::optional<std::string> thread_desktop_name;
  std::optional<std::string> thread_desktop_error;
  std::optional<std::string> input_desktop_name;
  std::optional<std::string> input_desktop_error;
};

// Why a copy from the screen failed: the step's text, and the system's
// error when the copy call itself failed (the case a locked or
// disconnected session explains).
struct ScreenCopyError {
  std::string step;
  std::optional<std::string> copy_error;
};

// Which graphics device a compositor grab runs on.
enum class GraphicsDevice : std::uint8_t { hardware = 1, software = 5 };

// The port's parts, one per concern; each desktop implements them all.

// Top-level windows: listing, reading and managing them.
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Top-level windows, top of the stacking order first.
  virtual std::vector<WindowId> top_level_windows() = 0;
  virtual bool is_visible(WindowId window) = 0;
  virtual bool is_minimized(WindowId window) = 0;
  // None when no process id can be read.
  virtual std::optional<std::uint32_t> window_pid(WindowId window) = 0;
  // The title; none when the window has none.
  virtual std::optional<std::string> window_title(WindowId window) = 0;
  // The window rectangle; an error from the system.
  virtual Result<Rect> window_rect(WindowId window) = 0;
  // The compositor's visible frame, when it has one apart from the rectangle.
  virtual std::optional<Rect> extended_frame_bounds(WindowId) { return std::nullopt; }
  // On another virtual desktop; none when that cannot be read.
  virtual std::optional<bool> is_cloaked(WindowId window) = 0;
  // The window's class name (the X11 class of WM_CLASS); none when unreadable.
  virtual std::optional<std::string> class_name(WindowId window) = 0;
  // The path of the window's process image, when it can be read.
  virtual std::optional<std::string> process_image_path(WindowId) { return std::nullopt; }
  // The accessibility toolkit of the window's application, when known.
  virtual std::optional<std::string> toolkit_name(WindowId) { return std::nullopt; }
  // The top-level window whose area holds the point, by stacking order.
  virtual std::optional<WindowId> window_at(std::int32_t x, std::int32_t y) = 0;

  // Whether the window still exists.
  virtual bool window_exists(WindowId window) { return window_rect(window).has_value(); }
  // The window's root window (itself for a top-level one), and its input
  // switched on or off: the state it had, or none where windows have no
  // such switch.
  virtual WindowId root_window(WindowId window) { return window; }
  virtual std::optional<bool> set_window_enabled(WindowId, bool) { return std::nullopt; }

  // ---- frames and window-manager state ----
  // The window's rectangle and, when the compositor has a usable one apart
  // from it, its visible frame; an error from the system.
  virtual Result<WindowFrame> window_frame(WindowId window) {
    auto rect = window_rect(window);
    if (!rect) return std::unexpected(rect.error());
    const auto box = [](const Rect& r) {
      return ScreenRect{r.left, r.top, static_cast<std::int32_t>(std::int64_t{r.right} - r.left),
                        static_cast<std::int32_t>(std::int64_t{r.bottom} - r.top)};
    };
    WindowFrame frame{box(*rect), box(*rect)};
    if (auto bounds = extended_frame_bounds(window)) {
      const ScreenRect visible = box(*bounds);
      if (visible.width >= 1 && visible.height >= 1) frame.visible = visible;
    }
    return frame;
  }
  // Moves and resizes the window's outer rectangle without activating it
  // or changing its stacking order; the system's error text.
  virtual Result<void> apply_window_frame(WindowId, const ScreenRect&) {
    return velmoran::fail("windows cannot be moved on this desktop");
  }
  virtual bool is_maximized(WindowId) { return false; }
  // Keeps the window above the others, or lets it go, without activating it.
  virtual Result<void> set_topmost(WindowId, bool) { return velmoran::fail("windows cannot be restacked here"); }
  // Returns once the display has handled every request sent before (the
  // compositor has presented).
  virtual void flush_presentation() {}

  // Maps or unmaps a window and waits for the server to have done it.
  virtual Result<void> set_window_mapped(WindowId, bool) {
    return velmoran::fail("windows cannot be hidden on this desktop");
  }
};

// The accessibility layer: trees, actions, values, the focus and text.
class TreePort {
 public:
  virtual ~TreePort() = default;

  // Joins the apartment, makes the client object and its property request.
  virtual Result<std::unique_ptr<TreeReader>> open_tree_reader() = 0;
  // Whether the legacy path serves this window, and its object.
  virtual Result<LegacyNode> legacy_object(WindowId) { return velmoran::fail("no legacy accessibility"); }
  virtual std::vector<LegacyNode> legacy_children(const LegacyNode&) { return {}; }
  // The element's actions, and one of them done.
  virtual Result<std::vector<ElementAction>> element_actions(const ElementRef&) {
    return velmoran::fail("the element offers no actions");
  }
  virtual Result<void> do_element_action(const ElementRef&, std::size_t) {
    return velmoran::fail("the element offers no actions");
  }
  // Which of the four click patterns (kInvoke, kToggle, kSelectionItem,
  // kExpandCollapse) the element offers, and one of them carried out:
  // Invoke, Toggle, SelectionItem.Select, ExpandCollapse.Expand.
  virtual Result<std::uint8_t> click_patterns(const ElementRef&) { return std::uint8_t{0}; }
  virtual Result<void> do_click_pattern(const ElementRef&, Pattern) {
    return velmoran::fail("the element offers no such pattern");
  }
  // The window application's accessible objects that offer actions, and
  // the editable object that holds its keyboard focus, or in a window that
  // is not active its only editable object (none: no such object).
  virtual Result<std::vector<ActionElement>> window_elements(WindowId) {
    return velmoran::fail("no accessibility objects are listed for the window");
  }
  virtual Result<std::optional<ElementRef>> focused_editable(WindowId) {
    return velmoran::fail("no accessibility objects are listed for the window");
  }
  // Inserts text at the editable element's caret.
  virtual Result<void> insert_text_at_caret(const ElementRef&, std::string_view) {
    return velmoran::fail("the element is not editable text");
  }
  // Whether two references name the same accessible object.
  virtual bool same_element(const ElementRef& a, const ElementRef& b) { return a == b; }
  // The caret of the element's text, as a character offset, and its move.
  virtual Result<std::int32_t> caret_offset(const ElementRef&) { return velmoran::fail("the element has no caret"); }
  virtual Result<void> set_caret_offset(const ElementRef&, std::int32_t) {
    return velmoran::fail("the element has no caret");
  }
  // Lists the desktop's top-level accessible objects: success, or why not.
  virtual Result<void> probe_accessibility() = 0;


  // ---- writes and the focus ----
  virtual Result<ValueWrite> write_element_value(const ElementRef&, std::string_view) {
    return velmoran::fail("the element's value cannot be written on this desktop");
  }
  // Whether the element is enabled now; none when that cannot be read.
  virtual std::optional<bool> element_enabled(const ElementRef& element) {
    auto reader = open_tree_reader();
    if (!reader) return std::nullopt;
    auto node = (*reader)->read(element);
    if (!node) return std::nullopt;
    return node->props.enabled;
  }
  // Whether the accessibility layer reports the element outside what its
  // window shows now (a row scrolled out of its list, a widget of a hidden
  // page), whatever its bounds say; none when it cannot tell.
  virtual std::optional<bool> element_offscreen(const ElementRef&) { return std::nullopt; }
  // The element that holds the desktop's keyboard focus, none without one.
  virtual Result<std::optional<FocusedElement>> focused_element() { return std::optional<FocusedElement>(); }
  // Asks the accessibility layer to give the element the keyboard focus.
  virtual Result<void> focus_element(const ElementRef&) {
    return velmoran::fail("the element cannot be given the focus on this desktop");
  }
  // Whether the element holds the keyboard focus now; none when that cannot be read.
  virtual std::optional<bool> element_has_focus(const ElementRef&) { return std::nullopt; }
  // Whether the element's application let its latest accessibility call
  // run out of time and has answered none since: stopped, or hung. False
  // where the port cannot tell.
  virtual bool element_unanswered(const ElementRef&) { return false; }
  // The same for the application of the window's process.
  virtual bool window_unanswered(WindowId) { return false; }

  // ---- text and scrolling ----
  // The element's whole text, or why it cannot be read.
  virtual Result<std::string> element_text(const ElementRef&) { return velmoran::fail("the element offers no text"); }
  // Whether the element is enabled now (none when that cannot be read) and
  // its whole text, asked together where the port can.
  virtual std::pair<std::optional<bool>, Result<std::string>> element_enabled_and_text(const ElementRef& element) {
    return {element_enabled(element), element_text(element)};
  }
  // Replaces the element's whole text.
  virtual Result<void> set_element_text(const ElementRef&, std::string_view) {
    return velmoran::fail("the element is not editable text");
  }
  // Replaces the element's whole text and reads it right after, both sent
  // at once where the port can: the text read then, none when that read
  // failed.
  virtual Result<std::optional<std::string>> set_element_text_read_back(const ElementRef& element,
                                                                        std::string_view text) {
    if (auto set = set_element_text(element, text); !set) return std::unexpected(std::move(set.error()));
    auto now = element_text(element);
    return now ? std::optional<std::string>(std::move(*now)) : std::nullopt;
  }
  // Moves the scroll bar of the area that holds the element by `steps`
  // increments (a page each with `page`); negative steps go up or left.
  virtual Result<void> scroll_element(const ElementRef&, bool /*horizontal*/, std::int32_t /*steps*/, bool /*page*/) {
    return velmoran::fail("the element is in no scrollable area");
  }
  // Asks the toolkit to scroll the areas around the element until it shows;
  // the toolkit may move it later, on its own loop.
  virtual Result<void> scroll_element_into_view(const ElementRef&) {
    return velmoran::fail("the element cannot be scrolled into view on this desktop");
  }

  // One of the element's object attributes (the web content's "id"), none
  // when the element does not carry it.
  virtual Result<std::optional<std::string>> element_attribute(const ElementRef&, std::string_view) {
    return std::optional<std::string>();
  }
};

// Pixels of windows and screens.
class CapturePort {
 public:
  virtual ~CapturePort() = default;

  // The window's own rendering of its rectangle, whatever covers it.
  virtual Result<BgraFrame> render_window(WindowId window, const ScreenRect& area) = 0;
  // A compositor frame of the window, when the backend offers one.
  [[nodiscard]] virtual bool offers_compositor_frames() const { return false; }
  virtual Result<BgraFrame> grab_wgc_frame(WindowId, GraphicsDevice) {
    return velmoran::fail("no compositor capture");
  }
  // Monitor rectangles, in enumeration order.
  virtual std::vector<Rect> monitors() = 0;
  // A copy of the screen's pixels in the area.
  virtual std::expected<BgraFrame, ScreenCopyError> copy_screen(const ScreenRect& area) = 0;
  // The primary screen's size.
  virtual Result<ScreenRect> primary_screen() = 0;
  // Success when a window capture can work.
  virtual Result<void> probe_capture_device() = 0;
  // The remote session's screen is not drawn (disconnected).
  virtual bool session_disconnected() { return false; }

};

// Synthetic input and the window in front.
class InputPort {
 public:
  virtual ~InputPort() = default;

  // Synthetic input can be sent (XTest on X11).
  virtual bool synthetic_input_available() { return false; }
  // The window that receives keyboard input now (the active window).
  virtual std::optional<WindowId> foreground_window() { return std::nullopt; }
  // Asks for the window to come to the front; the answer shows later in
  // foreground_window.
  virtual void request_foreground(WindowId) {}
  // The window has processed its activation: the keyboard focus is inside it.
  virtual bool activation_processed(WindowId) { return false; }
  // The active and the focus window that the window's input queue reports
  // (Windows keeps one per thread), each none when unreadable; what a
  // refused activation names there.
  struct QueueFocus {
    std::optional<WindowId> active;
    std::optional<WindowId> focus;
  };
  virtual QueueFocus queue_focus(WindowId) { return {}; }
  // The window this one belongs to (a dialog's parent), when it names one.
  virtual std::optional<WindowId> owner_window(WindowId) { return std::nullopt; }
  // Lifts the window to the top of the stacking order without activating it.
  virtual void raise_window(WindowId) {}
  // Minimises the window without activating anything (ICCCM iconify,
  // SW_SHOWMINNOACTIVE); whether the request went out.
  virtual bool minimize_window(WindowId) { return false; }
  // The startup notification id the window's application was launched
  // with (its client leader's _NET_STARTUP_ID), when it names one.
  virtual std::optional<std::string> startup_id(WindowId) { return std::nullopt; }
  // Where the pointer is, in screen pixels.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() { return std::nullopt; }
  // The widths of the frame the window manager draws around the window's
  // client area, as edges (left, top, right, bottom); none without a frame.
  virtual std::optional<Rect> frame_extents(WindowId) { return std::nullopt; }
  // Why input aimed at one window (a pid and window_id) cannot be sent on
  // this desktop, or none: a screen operated only by its pixels says so.
  virtual std::optional<std::string> window_input_refusal() { return std::nullopt; }
  // The input path to the window in front (or, for input that does not
  // need the front, to the target).
  virtual Result<std::unique_ptr<InputAttachment>> attach_input(WindowId) {
    return velmoran::fail("synthetic input is not available on this desktop");
  }

  virtual InteractiveDesktopProbe probe_interactive_desktop() = 0;

};

class DesktopPort : public WindowPort, public TreePort, public CapturePort, public InputPort {
 public:
  ~DesktopPort() override = default;

  [[nodiscard]] virtual Platform platform() const = 0;
  [[nodiscard]] virtual const DesktopWords& words() const = 0;
  // Why no call can reach the desktop (no display), or none.
  [[nodiscard]] virtual std::optional<std::string> unreachable() const { return std::nullopt; }
  // The display's scale factor (Xft.dpi ÷ 96 on X11), none when unset.
  virtual std::optional<double> display_scale_factor() { return std::nullopt; }

  // Whether the element is enabled now (none when that cannot be read) and
  // whether its window is minimized now, asked together where the port can.
  virtual std::pair<std::optional<bool>, bool> element_enabled_in_window(const ElementRef& element, WindowId window) {
    return {element_enabled(element), is_minimized(window)};
  }

  // ---- processes ----
  // The process's image path, and its login session (none when unreadable).
  virtual std::optional<std::string> process_image(std::uint32_t) { return std::nullopt; }
  virtual std::optional<std::uint32_t> process_session(std::uint32_t) { return std::nullopt; }
};

}  // namespace quv::desktop
