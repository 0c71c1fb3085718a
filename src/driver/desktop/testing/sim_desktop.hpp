#pragma once

// A simulated Windows-shaped desktop for tests: windows with class names,
// processes, frames and pixels, accessibility trees with patterns,
// monitors, waits on the clock the test gives it, and switches that make each
// platform step fail. It pins the Windows-only branches and texts of the
// desktop services; no program links it.
//
// Scenarios can be written as JSON (`load_scenario`): the windows (top of
// the stacking order first), their trees and the monitors.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "driver/desktop/port.hpp"

namespace quv::desktop::testing {

// One element of a simulated tree.
struct SimNode {
  ElementProps props;
  std::vector<std::shared_ptr<SimNode>> children;
  bool read_fails = false;      // its read in a list of children fails
  bool children_fail = false;   // listing its children fails
  std::uint8_t failing_patterns = 0;  // click patterns it offers whose call fails
  int calls_before_failing = 0;       // ...after acting this many times
  // Its named actions with their key bindings, and whether doing one fails.
  std::vector<ElementAction> actions;
  bool action_fails = false;
  // Its text is props.value: unreadable without one. A write fails, or is
  // taken and read back as it was before (a provider that publishes late).
  bool text_write_fails = false;
  bool text_write_lags = false;
  // A write that crashes its provider after it began.
  bool text_write_throws = false;
  // A write keeps line feeds alone ("\r\n" and "\r" become "\n"), as a
  // document that stores lines that way.
  bool text_write_keeps_line_feeds = false;
  // Its caret, a character offset (none: it has no caret), which a write
  // of its text leaves where it was; with `caret_stays` a move is taken and
  // does nothing.
  std::optional<std::int32_t> caret;
  bool caret_stays = false;
  // Inserts at the caret take only this many bytes of their text, one
  // count per insert in turn; once the counts run out they take all of it.
  std::deque<std::size_t> insert_keeps;
  // Every insert at the caret: its text and when it came, by the desktop's clock.
  std::vector<std::pair<std::string, velmoran::time::Clock::Instant>> inserts;
  // What a focus request does: fails with this error, or is taken only
  // when the element can hold the focus.
  std::optional<std::string> focus_error;
  bool takes_focus = true;
  // The accessibility layer reports it outside what its window shows.
  bool offscreen = false;
  // Where a scroll into view puts it; none: it cannot be scrolled so.
  std::optional<Rect> scrolled_rect;
};

// The legacy tree of the one toolkit family that is read that way.
struct SimLegacyNode {
  std::optional<std::int32_t> role;
  std::optional<std::string> name;
  std::optional<std::string> default_action;
  std::optional<ScreenRect> location;
  std::vector<std::shared_ptr<SimLegacyNode>> children;
};

struct SimWindow {
  WindowId id = 0;
  std::string title;
  std::optional<std::uint32_t> pid;
  std::string class_name;
  std::string image_path;
  bool visible = true;
  bool minimized = false;
  bool enabled = true;  // takes input (EnableWindow)
  std::optional<bool> cloaked = false;
  Result<Rect> rect = Rect{};
  std::optional<Rect> frame_bounds;
  // The window's own rendering of its rectangle (PrintWindow); none: a
  // frame of `fill`.
  std::optional<Result<BgraFrame>> rendered;
  std::uint32_t fill = 0xff336699;  // the colour of its rendering and of its place on screen (BGRA as 0xAARRGGBB)
  // Compositor frames by device; none: the rendering, as the compositor shows it.
  std::map<GraphicsDevice, Result<BgraFrame>> compositor;
  std::shared_ptr<SimNode> tree;
  std::optional<Result<std::shared_ptr<SimLegacyNode>>> legacy;
  bool maximized = false;
  bool fixed_size = false;  // a move keeps its size
  bool topmost = false;
  // The window that owns it (a dialog's parent), the window that comes to
  // the front once it has taken its activation (its dialog, or another
  // program's window), and whether its thread reads the input sent to it.
  std::optional<WindowId> owner;
  std::optional<WindowId> then_in_front;
  bool reads_input = true;
  // Its thread takes the activation once it is in front; a hung one never
  // does, and its queue then reports no active or focus window.
  bool processes_activation = true;
};

class SimDesktop final : public DesktopPort {
 public:
  SimDesktop() = default;

  // ---- the scene ----
  std::vector<SimWindow> windows;  // top of the stacking order first
  std::vector<Rect> monitors_list{{0, 0, 1920, 1080}};
  // Extra children of the desktop root (the root fallback sees every
  // window's tree after these).
  std::vector<RootChild> root_extra;
  InteractiveDesktopProbe interactive{std::nullopt, 1, true, std::nullopt, "Default", std::nullopt, "Default",
                                      std::nullopt};

  // ---- fault switches ----
  std::optional<std::string> open_tree_error;     // joining the apartment or making the client
  bool request_incomplete = false;
  std::optional<std::string> window_element_error;
  int read_failures = 0;                          // the next reads of a window's element fail
  std::optional<std::string> root_error;
  std::optional<std::string> accessibility_error;
  bool accessibility_throws = false;
  // The accessibility probe parks until the clock passes this long after it
  // starts.
  std::optional<velmoran::time::Clock::Duration> accessibility_hang;
  // The same for the next read of a window's element and the next rendering
  // of a window: a provider that does not answer, a capture that stalls.
  std::optional<velmoran::time::Clock::Duration> tree_hang;
  std::optional<velmoran::time::Clock::Duration> capture_hang;
  std::optional<velmoran::time::Clock::Duration> text_write_hang;  // the next write of an element's text
  std::optional<velmoran::time::Clock::Duration> focus_read_hang;  // the next read of a window's focused field
  std::optional<std::string> capture_device_error;
  std::optional<ScreenCopyError> copy_error;
  bool disconnected = false;
  bool compositor = true;
  bool restack_fails = false;  // SetWindowPos refuses to change the topmost band
  std::optional<std::string> move_error;  // SetWindowPos refuses a move with this
  // What the next value writes report, as the write worker would; none: the
  // port's refusal.
  std::optional<ValueWrite> value_write;
  // The editable object that holds each window's keyboard focus.
  std::map<WindowId, std::shared_ptr<SimNode>> focused_fields;

  // The foreground: the window in front, and whether another program holds
  // the lock that makes a request do nothing.
  std::optional<WindowId> front;
  bool foreground_locked = false;
  // The element with the keyboard focus, and the one a left press gives it to.
  std::shared_ptr<SimNode> focused_node;
  std::shared_ptr<SimNode> click_focus;
  // Input: every event inserted, in order, how many more the input
  // desktop inserts before it refuses the rest, and whether the input path
  // can prove the target read them (false: no attachment to its thread).
  std::vector<InputEvent> sent;
  std::optional<std::size_t> insert_limit;
  bool reading_confirmed = true;
  // Another window that comes to the front once this many events are in
  // (a dialog popping up mid-delivery).
  std::optional<std::pair<std::size_t, WindowId>> front_after_sent;

  // Counts of calls, for tests that check what ran.
  int accessibility_probes = 0;
  int compositor_grabs = 0;
  int renders = 0;
  int screen_copies = 0;
  std::vector<Pattern> pattern_calls;                  // every click pattern called, in order
  std::vector<std::string> action_calls;               // every named action done: "<element name>:<action>"
  std::vector<std::pair<WindowId, bool>> enable_calls;  // every EnableWindow, in order

  // A desktop with the clock its waits run on.
  void set_clock(std::shared_ptr<velmoran::time::Clock> clock) { clock_ = std::move(clock); }
  // Blocks until an accessibility probe, element read or rendering is
  // parked in its hang.
  void wait_for_hung_probe();

  SimWindow& window(WindowId id);

  // ---- the port ----
  [[nodiscard]] Platform platform() const override { return Platform::windows; }
  [[nodiscard]] const DesktopWords& words() const override { return windows_words(); }
  std::vector<WindowId> top_level_windows() override;
  bool is_visible(WindowId window) override;
  bool is_minimized(WindowId window) override;
  bool minimize_window(WindowId window) override;
  std::optional<std::uint32_t> window_pid(WindowId window) override;
  std::optional<std::string> window_title(WindowId window) override;
  Result<Rect> window_rect(WindowId window) override;
  std::optional<Rect> extended_frame_bounds(WindowId window) override;
  std::optional<bool> is_cloaked(WindowId window) override;
  std::optional<std::string> class_name(WindowId window) override;
  std::optional<std::string> process_image_path(WindowId window) override;
  // The image of the process's first window that names one.
  std::optional<std::string> process_image(std::uint32_t pid) override;
  std::optional<WindowId> window_at(std::int32_t x, std::int32_t y) override;
  Result<std::unique_ptr<TreeReader>> open_tree_reader() override;
  Result<LegacyNode> legacy_object(WindowId window) override;
  std::vector<LegacyNode> legacy_children(const LegacyNode& node) override;
  Result<void> probe_accessibility() override;
  Result<std::uint8_t> click_patterns(const ElementRef& element) override;
  Result<void> do_click_pattern(const ElementRef& element, Pattern pattern) override;
  // Every element of the window's tree, depth first.
  Result<std::vector<ActionElement>> window_elements(WindowId window) override;
  Result<std::vector<ElementAction>> element_actions(const ElementRef& element) override;
  Result<void> do_element_action(const ElementRef& element, std::size_t index) override;
  std::optional<bool> set_window_enabled(WindowId window, bool enabled) override;
  Result<ValueWrite> write_element_value(const ElementRef& element, std::string_view value) override;
  Result<BgraFrame> render_window(WindowId window, const ScreenRect& area) override;
  [[nodiscard]] bool offers_compositor_frames() const override { return compositor; }
  Result<BgraFrame> grab_wgc_frame(WindowId window, GraphicsDevice device) override;
  std::vector<Rect> monitors() override { return monitors_list; }
  std::expected<BgraFrame, ScreenCopyError> copy_screen(const ScreenRect& area) override;
  Result<ScreenRect> primary_screen() override;
  Result<void> probe_capture_device() override;
  bool session_disconnected() override { return disconnected; }
  InteractiveDesktopProbe probe_interactive_desktop() override { return interactive; }
  Result<void> apply_window_frame(WindowId window, const ScreenRect& outer) override;
  bool is_maximized(WindowId window) override;
  Result<void> set_topmost(WindowId window, bool above) override;
  Result<std::optional<ElementRef>> focused_editable(WindowId window) override;
  Result<void> insert_text_at_caret(const ElementRef& element, std::string_view text) override;
  bool same_element(const ElementRef& a, const ElementRef& b) override;
  Result<std::int32_t> caret_offset(const ElementRef& element) override;
  Result<void> set_caret_offset(const ElementRef& element, std::int32_t offset) override;
  Result<std::string> element_text(const ElementRef& element) override;
  Result<void> set_element_text(const ElementRef& element, std::string_view text) override;
  // Records "<h|v> <steps> <line|page>" and succeeds, up to
  // `scrolls_before_failing` calls when that is set; an application that
  // brings `front_after_scroll` forward as it scrolls.
  Result<void> scroll_element(const ElementRef& element, bool horizontal, std::int32_t steps, bool page) override;
  std::vector<std::string> scroll_calls;
  std::optional<std::size_t> scrolls_before_failing;
  std::optional<WindowId> front_after_scroll;
  std::optional<WindowId> foreground_window() override { return front; }
  // Where the pointer is; none: the desktop does not say.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override { return pointer; }
  void request_foreground(WindowId window) override;
  bool activation_processed(WindowId window) override;
  QueueFocus queue_focus(WindowId window) override;
  std::optional<WindowId> owner_window(WindowId window) override;
  Result<std::unique_ptr<InputAttachment>> attach_input(WindowId window) override;
  Result<void> focus_element(const ElementRef& element) override;
  std::optional<bool> element_has_focus(const ElementRef& element) override;
  std::optional<bool> element_offscreen(const ElementRef& element) override;
  Result<void> scroll_element_into_view(const ElementRef& element) override;
  // An element of a node, as the tree reader gives them.
  static ElementRef element_of(std::shared_ptr<SimNode> node);

 private:
  friend class SimTreeReader;
  SimWindow* find(WindowId id);
  // Parks the caller until the clock passes the hang, once.
  void park(std::optional<velmoran::time::Clock::Duration>& hang);

  std::shared_ptr<velmoran::time::Clock> clock_;
  std::mutex hang_mutex_;
  std::condition_variable hang_changed_;
  bool hung_ = false;
};

// A frame of one colour (0xAARRGGBB).
BgraFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint32_t colour);
// The colour of a frame's pixel (0xAARRGGBB).
std::uint32_t pixel_at(const BgraFrame& frame, std::uint32_t x, std::uint32_t y);

// Reads a scenario into the desktop: {"monitors": [[l, t, r, b], ...],
// "windows": [{"id", "title", "pid", "class", "image", "rect": [l, t, r, b],
// "frame": [...], "minimized", "cloaked", "fill": "#rrggbb", "tree": node}]}
// with node = {"type", "name", "value", "id", "help", "enabled", "password",
// "toggle": "on"|"off"|"indeterminate", "selected", "patterns": [...],
// "rect": [...], "children": [...]}. Throws on a malformed scenario.
void load_scenario(SimDesktop& desktop, std::string_view json);

}  // namespace quv::desktop::testing
