/*
 * Shows the agent cursor's frames in an X11 window as large as the screen, driven by a thread of
 * its own. OverlayThread::start spawns run_loop, which opens the window, arms its timer, attaches
 * it to the overlay and then sleeps in poll on the timer, an eventfd for stopping and the X
 * connection. create_surface supplies pixels, in shared memory where the server allows it, and
 * push sends a rectangle of them and waits for the server. Whether a compositor runs decides if
 * the window stays unshaped or is cut to the drawn pixels. The thread and its OverlayThread share
 * one State.
 */
#include "driver/cursor/overlay/x11_window.hpp"

#include <cairo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/cursor/overlay/compose.hpp"
#include "driver/cursor/overlay/frame_loop.hpp"
#include "driver/desktop/desktop_capture.hpp"
#include "driver/desktop/x11/xcb_reply.hpp"

namespace quv::cursor::overlay {

namespace {

using desktop::x11::owned;

constexpr char kClass[] = "Quv.AgentCursorOverlay";
// Asking for the compositor costs a round trip to the server, so push, which runs per frame,
// repeats the question at most once in this interval.
constexpr auto kCompositorRecheck = std::chrono::milliseconds(250);

// The 0 asks the server to create the atom when nobody has yet, so a later comparison works even
// if a window manager or compositor starts after the overlay. A failed request gives
// XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto reply = owned(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Pixels that cairo draws into, either in a segment the X server maps too (segment() is non-zero)
// or in memory cairo owns (segment() is 0). push picks its way of sending from that.
class ShmSurface final : public FrameSurface {
 public:
  ~ShmSurface() override {
    // The cairo surface goes first because it points into data_ without owning it. Unmapping the
    // memory before that would leave the surface with a dangling pointer.
    if (surface_) cairo_surface_destroy(surface_);
    if (seg_) xcb_shm_detach(conn_, seg_);
    if (data_) shmdt(data_);
  }
  static std::unique_ptr<ShmSurface> make(xcb_connection_t* conn, ScreenRect rect, bool shm) {
    auto s = std::unique_ptr<ShmSurface>(new ShmSurface());
    s->conn_ = conn;
    s->rect = rect;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, rect.width);
    // push hands the server the surface's full width as the row length, so rows must have no
    // padding: 1920 pixels must give a stride of exactly 7680 bytes. Cairo returns -1 for a width
    // it cannot handle, which also ends here.
    if (stride != rect.width * 4 || rect.width > 536870911) return nullptr;
    const std::size_t size = static_cast<std::size_t>(stride) * rect.height;
    if (shm) {
      const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      if (id >= 0) {
        void* data = shmat(id, nullptr, 0);
        // Linux lets the server still attach a segment marked for removal while this process has
        // it mapped. Marking it this early means the kernel frees it even if the process dies.
        shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
        if (data != reinterpret_cast<void*>(-1)) {
          s->data_ = static_cast<unsigned char*>(data);
          std::memset(s->data_, 0, size);
          s->seg_ = xcb_generate_id(conn);
          // The checked request waits for the server's answer. It refuses, for instance, when it
          // runs on another machine and cannot see the segment; seg_ then returns to 0 and the
          // surface falls back to ordinary memory.
          auto err = owned(xcb_request_check(conn, xcb_shm_attach_checked(conn, s->seg_, id, 0)));
          if (err) s->seg_ = 0;
        }
      }
      // A mapping the server does not share has no use, so it is dropped and data_ cleared. That
      // selects the cairo-owned branch below and keeps the destructor from detaching twice.
      if (!s->seg_ && s->data_) shmdt(s->data_), s->data_ = nullptr;
    }
    if (s->data_) {
      s->surface_ = cairo_image_surface_create_for_data(s->data_, CAIRO_FORMAT_ARGB32, rect.width, rect.height, stride);
    } else {
      s->surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, rect.width, rect.height);
    }
    // Cairo reports failure through an error surface, never a null pointer, so the status has to
    // be asked for. Returning here lets the destructor release whatever was already set up.
    if (cairo_surface_status(s->surface_) != CAIRO_STATUS_SUCCESS) return nullptr;
    return s;
  }
  [[nodiscard]] cairo_surface_t* cairo() const override { return surface_; }
  [[nodiscard]] xcb_shm_seg_t segment() const { return seg_; }

 private:
  ShmSurface() = default;
  xcb_connection_t* conn_ = nullptr;
  unsigned char* data_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  cairo_surface_t* surface_ = nullptr;
};

}  // namespace

// Owns its X connection, and with it the server-side window, graphics context and colormap, which
// the server frees on disconnect. run_loop holds one shared pointer and passes another to the
// overlay.
class X11OverlayWindow final : public OverlayWindow {
 public:
  ~X11OverlayWindow() override {
    // Unregistered before the connection closes, so that captures stop referring to the window
    // before it disappears. The flags and the -1 descriptor let this run on a half-opened object,
    // as happens on each early return from open.
    if (registered_) desktop::register_capture_overlay(std::nullopt);
    if (timer_fd_ >= 0) close(timer_fd_);
    if (conn_) xcb_disconnect(conn_);
  }

  static velmoran::Result<std::shared_ptr<X11OverlayWindow>> open(const std::string& cursor_id,
                                                                 const std::optional<std::string>& display) {
    auto w = std::shared_ptr<X11OverlayWindow>(new X11OverlayWindow());
    int screen_number = 0;
    w->conn_ = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
    // xcb_connect returns a connection object even on failure, so a null check would not notice an
    // unreachable display.
    if (xcb_connection_has_error(w->conn_)) return velmoran::fail("no X display to draw the agent cursor on");
    const xcb_setup_t* setup = xcb_get_setup(w->conn_);
    auto it = xcb_setup_roots_iterator(setup);
    // The screen number comes from the display name: ":0.1" gives 1, so the iterator moves on once
    // to the second root.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return velmoran::fail("the X display has no screen");
    xcb_screen_t* screen = it.data;
    w->root_ = screen->root;
    xcb_visualid_t visual = 0;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
      // Per-pixel transparency needs a visual with eight bits left for alpha, which a 32-bit
      // true-colour one has. The first match ends both loops, since the outer one also tests
      // visual.
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
          visual = v.data->visual_id;
          break;
        }
      }
    }
    if (!visual) return velmoran::fail("the X display offers no 32-bit visual");
    const auto shape = xcb_get_extension_data(w->conn_, &xcb_shape_id);
    const auto fixes = xcb_get_extension_data(w->conn_, &xcb_xfixes_id);
    if (!shape || !shape->present || !fixes || !fixes->present) {
      return velmoran::fail("the X display lacks the SHAPE or XFIXES extension");
    }
    const auto shm = xcb_get_extension_data(w->conn_, &xcb_shm_id);
    w->shm_ = shm && shm->present;
    w->screen_ = w->read_screen().value_or(ScreenRect{0, 0, screen->width_in_pixels, screen->height_in_pixels});

    const xcb_colormap_t colormap = xcb_generate_id(w->conn_);
    xcb_create_colormap(w->conn_, XCB_COLORMAP_ALLOC_NONE, colormap, w->root_, visual);
    w->window_ = xcb_generate_id(w->conn_);
    // The server reads these in ascending order of the mask bits: background 0 (fully
    // transparent), border 0, override-redirect on, colormap. Border and colormap must be given
    // because the depth can differ from the root's; inheriting them would then fail with a match
    // error.
    const std::uint32_t values[] = {0, 0, 1, colormap};
    auto made = owned(xcb_request_check(
        w->conn_, xcb_create_window_checked(
                      w->conn_, 32, w->window_, w->root_, static_cast<std::int16_t>(w->screen_.x),
                      static_cast<std::int16_t>(w->screen_.y), static_cast<std::uint16_t>(w->screen_.width),
                      static_cast<std::uint16_t>(w->screen_.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values)));
    if (made) return velmoran::fail("the overlay window could not be created");
    const std::string title = std::string(kClass) + "." + cursor_id;
    // WM_CLASS holds two strings, instance and class, each closed by its own zero byte, so both
    // zeros count in the size sent.
    const std::string wm_class = std::string(kClass) + '\0' + kClass + '\0';
    xcb_change_property(w->conn_, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    xcb_change_property(w->conn_, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        wm_class.size(), wm_class.data());
    // Click-through: no input region at all.
    owned(xcb_xfixes_query_version_reply(w->conn_, xcb_xfixes_query_version(w->conn_, 5, 0), nullptr));
    // A region built from zero rectangles covers nothing, so pointer events fall through to the
    // windows below. The window keeps its own copy of the shape, and the region can be destroyed
    // right after. The version query above has to come first, as XFIXES expects a client to
    // negotiate before it uses regions.
    const xcb_xfixes_region_t empty = xcb_generate_id(w->conn_);
    xcb_xfixes_create_region(w->conn_, empty, 0, nullptr);
    xcb_xfixes_set_window_shape_region(w->conn_, w->window_, XCB_SHAPE_SK_INPUT, 0, 0, empty);
    xcb_xfixes_destroy_region(w->conn_, empty);
    w->gc_ = xcb_generate_id(w->conn_);
    xcb_create_gc(w->conn_, w->gc_, w->window_, 0, nullptr);
    // A compositor announces itself by owning a selection named after its screen, such as
    // _NET_WM_CM_S0 for screen 0.
    w->compositor_atom_ = intern(w->conn_, "_NET_WM_CM_S" + std::to_string(screen_number));
    w->above_atom_ = intern(w->conn_, "_NET_WM_STATE_ABOVE");
    w->state_atom_ = intern(w->conn_, "_NET_WM_STATE");
    // Forced, because compositing_ starts out false: without force, a display that has no
    // compositor would look unchanged and the window would keep its full, unshaped outline. It
    // also runs before the window is mapped.
    w->update_compositing(true);
    // Stacking changes of other windows wake the loop.
    const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(w->conn_, w->root_, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(w->conn_, w->window_);
    xcb_flush(w->conn_);
    // Desktop captures unmap it around their grab.
    desktop::register_capture_overlay(w->window_);
    w->registered_ = true;
    w->timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (w->timer_fd_ < 0) return velmoran::fail("the overlay's timer could not be made");
    return w;
  }

  std::optional<ScreenRect> screen_rect() override { return read_screen(); }

  std::optional<motion::Point> pointer() override {
    auto r = owned(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    if (!r) return std::nullopt;
    return motion::Point{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
  }

  std::unique_ptr<FrameSurface> create_surface(ScreenRect rect) override {
    // Geometry is sent when it differs from what the window last got, so making a new surface for
    // an unchanged screen does not disturb the window.
    if (rect != screen_) {
      screen_ = rect;
      const std::uint32_t geometry[] = {static_cast<std::uint32_t>(rect.x), static_cast<std::uint32_t>(rect.y),
                                        static_cast<std::uint32_t>(rect.width), static_cast<std::uint32_t>(rect.height)};
      xcb_configure_window(conn_, window_,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                           geometry);
    }
    if (!compositing_) set_shape({});  // nothing drawn yet
    return ShmSurface::make(conn_, rect, shm_);
  }

  bool push(FrameSurface& frame, PixelRect r) override {
    auto& surface = static_cast<ShmSurface&>(frame);
    // Done before the empty-rectangle return, so a compositor starting or ending is noticed even
    // on a push that has nothing to show.
    update_compositing(false);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return true;
    cairo_surface_t* cs = surface.cairo();
    const int stride = cairo_image_surface_get_stride(cs);
    const unsigned char* data = cairo_image_surface_get_data(cs);
    // Shape first: newly shown parts of the window are painted with its
    // background, and the pixels must land after that.
    if (!compositing_) shape_from_alpha(data, stride, r);
    if (surface.segment()) {
      // The server copies the r part of the shared image to the same place in the window. The full
      // width and height tell it how the segment is laid out.
      xcb_shm_put_image(conn_, window_, gc_, frame.rect.width, frame.rect.height, r.left, r.top, w, h, r.left, r.top,
                        32, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, surface.segment(), 0);
    } else {
      // Bands within the server's request size.
      const std::uint32_t max_bytes = xcb_get_maximum_request_length(conn_) * 4 - 64;
      const int rows = std::max(1, static_cast<int>(max_bytes / (w * 4)));
      std::vector<unsigned char> band;
      for (int y = r.top; y < r.bottom; y += rows) {
        const int n = std::min(rows, r.bottom - y);
        band.resize(static_cast<std::size_t>(w) * 4 * n);
        for (int k = 0; k < n; ++k) {
          // Packs the rows tightly, since the request has no field for a stride and r is usually
          // narrower than the surface.
          std::memcpy(band.data() + static_cast<std::size_t>(k) * w * 4, data + (y + k) * stride + r.left * 4, w * 4);
        }
        xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, w, n, r.left, y, 0, 32, band.size(), band.data());
      }
    }
    // The server reads shared memory after the request: wait for it before
    // the next frame draws over it.
    auto focus = owned(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    return focus != nullptr;
  }

  // Touches nothing but the timer descriptor, which stays the same from open to destruction, so
  // posting threads can call it beside the overlay thread. 1500 ms becomes 1 s and 500000000 ns.
  // The first expiry comes one full interval after the call, and an interval of 0 disarms the
  // timer.
  void set_timer(int interval_ms) override {
    itimerspec spec{};
    spec.it_interval.tv_sec = interval_ms / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000;
    spec.it_value = spec.it_interval;
    timerfd_settime(timer_fd_, 0, &spec, nullptr);
  }

  // Compares frames rather than the pins themselves, because a pin may be nested deep in its
  // window and absent from the root's children. The order runs bottom to top, so it is walked
  // backwards. Of two pins in the same frame, the earlier one in the list wins.
  std::optional<WindowHandle> highest_of(const std::vector<WindowHandle>& pins) override {
    std::vector<std::pair<WindowHandle, WindowHandle>> frames;  // frame, pin
    for (auto pin : pins) {
      if (auto f = frame_of(pin)) frames.emplace_back(*f, pin);
    }
    const auto order = stacking_order();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      for (const auto& [frame, pin] : frames) {
        if (frame == *it) return pin;
      }
    }
    return std::nullopt;
  }

  bool stacked_above(std::optional<WindowHandle> pin) override {
    const auto order = stacking_order();
    const auto mine = std::find(order.begin(), order.end(), window_);
    if (mine == order.end()) return false;
    // With no pin the overlay has to be the last child of the root, which is the topmost.
    if (!pin) return mine + 1 == order.end();
    const auto frame = frame_of(*pin);
    // True means "leave it alone" here: there is no frame to sit on, or the pin is in the
    // always-on-top state and the overlay keeps its place.
    if (!frame || has_state_above(*pin)) return true;
    const auto below = std::find(order.begin(), order.end(), *frame);
    // Directly above, not merely higher: in the order A, F, overlay, B a pin framed by F passes,
    // while A, F, B, overlay asks for a restack.
    return below != order.end() && below + 1 == mine;
  }

  void restack(std::optional<WindowHandle> pin) override {
    const auto frame = pin ? frame_of(*pin) : std::nullopt;
    if (frame) {
      const std::uint32_t values[] = {*frame, XCB_STACK_MODE_ABOVE};
      xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    } else {
      const std::uint32_t values[] = {XCB_STACK_MODE_ABOVE};
      xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_STACK_MODE, values);
    }
    // No reply is awaited here, so without the flush the request could stay in the client's buffer
    // while the loop sleeps in poll.
    xcb_flush(conn_);
  }

  [[nodiscard]] WindowHandle id() const override { return window_; }

  // The loop's side.
  [[nodiscard]] int timer_fd() const { return timer_fd_; }
  [[nodiscard]] int connection_fd() const { return xcb_get_file_descriptor(conn_); }
  // Drains pending events; false once the connection is gone.
  bool drain_events() {
    while (auto* e = xcb_poll_for_event(conn_)) std::free(e);
    return !xcb_connection_has_error(conn_);
  }

 private:
  X11OverlayWindow() = default;

  std::optional<ScreenRect> read_screen() {
    auto g = owned(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    if (!g) return std::nullopt;
    return ScreenRect{g->x, g->y, g->width, g->height};
  }

  // The root's children from bottom to top. Empty when the server gives no answer, which callers
  // see as the overlay not being found.
  std::vector<xcb_window_t> stacking_order() {
    auto tree = owned(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!tree) return {};
    const auto* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
  }

  // The child of the root that holds `window` (its window manager frame).
  std::optional<xcb_window_t> frame_of(xcb_window_t window) {
    // Climbs one parent per round trip until the parent is the root. A window that is a direct
    // child of the root is its own frame. The root itself has parent 0, which ends the loop with
    // none, and the bound of 32 stops an endless climb.
    for (int depth = 0; depth < 32 && window; ++depth) {
      auto tree = owned(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == root_) return window;
      window = tree->parent;
    }
    return std::nullopt;
  }

  bool has_state_above(xcb_window_t window) {
    auto r = owned(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, state_atom_, XCB_ATOM_ATOM, 0, 64), nullptr));
    // A window without the property answers with format 0, so it counts as not above. The request
    // asks for 64 units of four bytes, hence at most 64 atoms.
    if (!r || r->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int n = xcb_get_property_value_length(r.get()) / 4;
    return std::find(atoms, atoms + n, above_atom_) != atoms + n;
  }

  // Reads who owns the compositor selection and switches the window between its two modes. Without
  // force it does so at most once per recheck interval, and changes the shape only when the answer
  // differs from the last one.
  void update_compositing(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - compositor_checked_ < kCompositorRecheck) return;
    compositor_checked_ = now;
    auto owner = owned(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, compositor_atom_), nullptr));
    const bool on = owner && owner->owner != XCB_WINDOW_NONE;
    if (!force && on == compositing_) return;
    compositing_ = on;
    if (on) {
      // A mask of none removes the bounding shape, so the window is whole again and the compositor
      // blends its transparent pixels.
      xcb_shape_mask(conn_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_PIXMAP_NONE);
    } else {
      set_shape({});
    }
  }

  void set_shape(const std::vector<xcb_rectangle_t>& rects) {
    xcb_shape_rectangles(conn_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0,
                         rects.size(), rects.data());
  }

  // Without a compositor the window shows only where alpha is at least 128.
  void shape_from_alpha(const unsigned char* data, int stride, PixelRect r) {
    const xcb_rectangle_t area{static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top),
                               static_cast<std::uint16_t>(r.right - r.left),
                               static_cast<std::uint16_t>(r.bottom - r.top)};
    xcb_shape_rectangles(conn_, XCB_SHAPE_SO_SUBTRACT, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window_, 0,
                         0, 1, &area);
    std::vector<xcb_rectangle_t> runs;
    for (int y = r.top; y < r.bottom; ++y) {
      // Cairo stores a pixel as one native 32-bit word with alpha in the top byte, so the shift
      // works in either byte order.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = r.left; x < r.right;) {
        if ((row[x] >> 24) < 128) {
          ++x;
          continue;
        }
        // Each stretch of opaque pixels becomes one rectangle of height 1. With alphas 0, 200,
        // 255, 90 from x = 10, the run starts at 11 and is 2 wide.
        const int start = x;
        while (x < r.right && (row[x] >> 24) >= 128) ++x;
        runs.push_back({static_cast<std::int16_t>(start), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(x - start), 1});
      }
    }
    if (!runs.empty()) {
      xcb_shape_rectangles(conn_, XCB_SHAPE_SO_UNION, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0,
                           runs.size(), runs.data());
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool shm_ = false;
  // The geometry last given to the window; create_surface compares against it.
  ScreenRect screen_;
  int timer_fd_ = -1;
  bool registered_ = false;
  xcb_atom_t compositor_atom_ = 0, above_atom_ = 0, state_atom_ = 0;
  bool compositing_ = false;
  std::chrono::steady_clock::time_point compositor_checked_;
};

// Held by both the OverlayThread and the thread's own lambda, so the eventfd stays open until the
// later of the two lets go.
struct OverlayThread::State {
  std::atomic<bool> stopping{false};
  int wake_fd = -1;
  velmoran::threads::Joinable thread;
  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }
};

namespace {

void run_loop(Overlay& overlay, const OverlayConfig& config, const std::optional<std::string>& display,
              OverlayThread::State& state) {
  auto opened = X11OverlayWindow::open(config.cursor_id, display);
  if (!opened) {
    velmoran::log::warn("cursor_overlay", "overlay thread refused", {{"error", opened.error().message}});
    // Closing the overlay tells posting code that no thread will serve it, so an absent display
    // costs the cursor and not the caller.
    overlay.close();
    return;
  }
  auto window = *opened;
  overlay.with_state([&](OverlayState& s) {
    s.last_tick = std::chrono::steady_clock::now();
    if (auto r = window->screen_rect()) s.screen_rect = *r;
  });
  FrameLoop loop(overlay, *window, overlay_fps_file());
  // The stored interval and the armed timer are set to the same 8 ms, before the overlay gets the
  // window and other threads can reach set_timer through it.
  overlay.interval_ms.store(8);
  window->set_timer(8);
  overlay.attach_window(window);
  warm_up_drawing();
  pollfd fds[3] = {{window->timer_fd(), POLLIN, 0}, {state.wake_fd, POLLIN, 0}, {window->connection_fd(), POLLIN, 0}};
  while (!state.stopping.load()) {
    // Waits without a timeout, so an idle overlay uses no processor time; stop depends on the
    // eventfd to end the wait. An interrupted wait goes round again.
    const int ready = poll(fds, 3, -1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t n = 0;
      (void)read(state.wake_fd, &n, sizeof n);
    }
    if (fds[2].revents) {
      // Reading the events empties the socket, and a lost connection ends the loop, as poll would
      // otherwise return at once for ever.
      if (!window->drain_events()) break;
      loop.check_stacking(velmoran::time::wall_ms());
    }
    if (fds[0].revents & POLLIN) {
      // The read clears the expiry count, without which the descriptor would stay readable. The
      // count is ignored: after a delay of 40 ms, five expiries of 8 ms lead to one tick, which
      // gets the current time.
      std::uint64_t n = 0;
      (void)read(window->timer_fd(), &n, sizeof n);
      loop.tick(std::chrono::steady_clock::now(), velmoran::time::wall_ms());
    }
  }
  overlay.close();
}

}  // namespace

// The thread keeps a reference to overlay, which therefore has to outlive it, and its own copies
// of config and display.
std::unique_ptr<OverlayThread> OverlayThread::start(Overlay& overlay, const OverlayConfig& config,
                                                    std::optional<std::string> display) {
  auto t = std::unique_ptr<OverlayThread>(new OverlayThread());
  t->state_ = std::make_shared<State>();
  t->state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The overlay owns a thread: it blocks in poll on its own timer and X connection.
  velmoran::Result<velmoran::threads::Joinable> thread = velmoran::fail("no eventfd for the overlay's wake-ups");
  // Without an eventfd stop could not wake the loop, so no thread is started and the failure set
  // above is handled below like a failed spawn.
  if (t->state_->wake_fd >= 0) {
    thread = velmoran::threads::start_joinable("quv-overlay-win", [&overlay, config, display, state = t->state_] {
      run_loop(overlay, config, display, *state);
    });
  }
  if (!thread) {
    velmoran::log::error("cursor_overlay", "spawn overlay thread", {{"error", thread.error().message}});
    std::abort();
  }
  t->state_->thread = std::move(*thread);
  return t;
}

void OverlayThread::stop() {
  // The exchange lets one caller through, so an explicit stop followed by the destructor joins
  // once. The flag is set before the wake-up is written, so the woken loop finds it when it tests
  // its condition.
  if (!state_ || state_->stopping.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
}

OverlayThread::~OverlayThread() { stop(); }

}  // namespace quv::cursor::overlay
