#pragma once

// The desktop port: the primitives the desktop services touch, one call per
// platform step. The services (tree walk, window lists, capture chain,
// health) are written once over it; X11Desktop is the product's port and a
// simulated Windows-shaped desktop pins the Windows-only branches in tests.
//
// Every call blocks its thread; the services call them on worker threads.
// A step the backend has no counterpart for keeps its default.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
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

// An origin and a size in physical screen pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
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
  // error when the children could not be listed.
  virtual Result<std::vector<std::optional<TreeNode>>> children(const TreeNode& node) = 0;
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
};

// The legacy accessibility path of one toolkit family on Windows.
struct LegacyNode {
  ElementRef object;
  std::optional<std::int32_t> role;
  std::optional<std::string> name;
  std::optional<std::string> default_action;
  std::optional<ScreenRect> location;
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

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;

  [[nodiscard]] virtual Platform platform() const = 0;
  [[nodiscard]] virtual const DesktopWords& words() const = 0;
  // Why no call can reach the desktop (no display), or none.
  [[nodiscard]] virtual std::optional<std::string> unreachable() const { return std::nullopt; }

  // ---- windows ----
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

  // ---- accessibility ----
  // Joins the apartment, makes the client object and its property request.
  virtual Result<std::unique_ptr<TreeReader>> open_tree_reader() = 0;
  // Whether the legacy path serves this window, and its object.
  virtual Result<LegacyNode> legacy_object(WindowId) { return velmoran::fail("no legacy accessibility"); }
  virtual std::vector<LegacyNode> legacy_children(const LegacyNode&) { return {}; }
  // Lists the desktop's top-level accessible objects: success, or why not.
  virtual Result<void> probe_accessibility() = 0;

  // ---- capture ----
  // The window's own rendering of its rectangle, whatever covers it.
  virtual Result<BgraFrame> render_window(WindowId window, const ScreenRect& area) = 0;
  // A compositor frame of the window, when the backend offers one.
  [[nodiscard]] virtual bool offers_compositor_frames() const { return false; }
  virtual Result<BgraFrame> grab_compositor_frame(WindowId, GraphicsDevice) {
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

  virtual InteractiveDesktopProbe probe_interactive_desktop() = 0;
};

}  // namespace quv::desktop
