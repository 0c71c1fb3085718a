/*
 * Answers questions about X11 windows, pixels and accessible elements, and acts on them, for the
 * desktop driver. connect() builds one State that the methods share: an xcb connection for queries
 * and capture, a second connection for synthetic input opened on first use, and an AT-SPI client
 * for elements. Without a display it still returns an object, whose unreachable text the methods
 * turn into an error or an empty answer. Windows lead to elements through the process id: the
 * window's pid is matched against the registered AT-SPI applications. A tree reader made here
 * refers back to the desktop and its AT-SPI client, so both must outlive it.
 */
#include "driver/desktop/x11/x11_desktop.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/text.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/desktop/x11/atspi.hpp"
#include "driver/desktop/x11/x11_input.hpp"
#include "driver/desktop/x11/xcb_reply.hpp"

namespace quv::desktop::x11 {

using velmoran::fail;

namespace {

// connect() stores this text in the state, and the methods that return a Result hand it out as
// their error, so a missing display is reported at the first use and not as a failed construction.
constexpr std::string_view kNoDisplay = "no X11 display is reachable: run inside an X session or set DISPLAY";
// Larger reads of pixels go through shared memory.
constexpr std::size_t kShmFrom = 256 * 1024;

// Takes over the error and frees it, so the pointer is dead after the call and must not be null
// going in. A GetGeometry on a window that is gone reads like "GetGeometry failed: X error 9
// (major 14, minor 0)".
std::string x_error(std::string_view what, xcb_generic_error_t* error) {
  std::string out = fmt::format("{} failed: X error {} (major {}, minor {})", what, error->error_code,
                                error->major_code, error->minor_code);
  std::free(error);
  return out;
}

// The same ownership rule as x_error, without a request name, for the window-manager messages and
// the configure request, whose errors are passed on bare.
std::string plain_x_error(xcb_generic_error_t* error) {
  std::string out = fmt::format("X error {} (major {}, minor {})", error->error_code, error->major_code,
                                error->minor_code);
  std::free(error);
  return out;
}

// Latin-1 byte values equal their Unicode code points, so each byte can be appended as a code
// point: 0xE9 becomes the two bytes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) velmoran::text::append_utf8(out, c);
  return out;
}

}  // namespace

// What the public methods share. Its address must stay fixed after connect(), because the AT-SPI
// callback keeps a raw pointer to it; it is therefore held by unique_ptr, and moving that pointer
// does not move the object.
struct X11Desktop::State {
  std::string display;
  // Set once in connect() and not changed afterwards. When it holds a value, connection is null
  // and must not be used.
  std::optional<std::string> unreachable;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int screen_number = 0;
  std::uint16_t screen_width = 0;
  std::uint16_t screen_height = 0;
  xcb_ewmh_connection_t ewmh{};
  // Guards the use of ewmh: until the atoms have been fetched its members are zero, which X reads
  // as "no atom".
  bool ewmh_ready = false;
  bool composite = false;
  bool shm = false;
  bool randr = false;
  bool res = false;
  // Filled by the first visible_rect() call, so the round trip to intern the name is normally made
  // once; XCB_ATOM_NONE means not resolved yet.
  xcb_atom_t gtk_frame_extents = XCB_ATOM_NONE;
  std::unique_ptr<Atspi> atspi;
  // The toolkit a window's process reported, by window and process: a
  // process keeps its toolkit, so a click need not list the registry's
  // applications again to ask it.
  std::mutex toolkit_mutex;
  std::map<std::pair<WindowId, std::uint32_t>, std::string> toolkits;
  // Synthetic input's own connection, opened on first use.
  std::once_flag input_once;
  // Starts out as an error so that it can be read before any connection attempt; input_path()
  // replaces it with the real outcome.
  Result<std::unique_ptr<X11Input>> input = fail("synthetic input is not connected");

  // The outcome of the first attempt is final: call_once does not run again after a failed
  // connect, so later calls get null too and the reason stays in input. With no display it returns
  // null without spending that attempt.
  X11Input* input_path() {
    if (unreachable) return nullptr;
    std::call_once(input_once, [&] { input = X11Input::connect(display); });
    return input ? input->get() : nullptr;
  }

  ~State() {
    // The EWMH data goes before the disconnect, since it was set up for that connection and refers
    // to it.
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    if (connection) xcb_disconnect(connection);
  }

  // The string of a property of type STRING or UTF8_STRING.
  std::optional<std::string> text_property(xcb_window_t window, xcb_atom_t property) {
    // The length is counted in units of 32 bits, so 4096 asks for at most 16384 bytes; a longer
    // value comes back cut at that point.
    auto reply = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    // A property that is not set answers with format 0, so this check covers the missing property
    // as well as one that does not hold bytes. A set but empty property gives an empty string, not
    // none.
    if (!reply || reply->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  // The atom is created if the server does not know the name (only_if_exists is 0), so
  // XCB_ATOM_NONE here means that the request itself failed, not that the name is unused.
  xcb_atom_t atom(const char* name) {
    auto reply = owned(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The client's area on the root.
  Result<ScreenRect> client_area(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    auto geometry = owned(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), &error));
    if (!geometry) return fail(x_error("GetGeometry", error));
    // GetGeometry gives a position relative to the parent, which under a reparenting window
    // manager is the frame. Translating the client's own corner (0, 0) to the root gives the
    // screen position instead; width and height need no translation.
    auto at = owned(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), &error));
    if (!at) return fail(x_error("TranslateCoordinates", error));
    return ScreenRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
  }

  // Four CARDINALs of a property (left, right, top, bottom), zero when unset.
  std::array<std::int64_t, 4> edges(xcb_window_t window, xcb_atom_t property) {
    std::array<std::int64_t, 4> out{};
    if (property == XCB_ATOM_NONE) return out;
    // The length 4 is again in 32-bit units: four CARDINALs, 16 bytes. Fewer than that is treated
    // like an unset property, so the caller sees four zeros rather than a partly filled border.
    auto reply = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 16) return out;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    for (std::size_t i = 0; i < 4; ++i) out[i] = v[i];
    return out;
  }

  // The frame a user sees: the client grown by the window manager's frame
  // and shrunk by the shadow a client-side decoration draws inside it.
  Rect visible_rect(xcb_window_t window, const ScreenRect& client) {
    // Both arrays run left, right, top, bottom, so index 1 is the right edge and index 2 the top.
    // An atom that is unavailable yields zeros, which leave the client area as it is on that
    // count.
    const auto frame = edges(window, ewmh_ready ? ewmh._NET_FRAME_EXTENTS : xcb_atom_t{XCB_ATOM_NONE});
    if (gtk_frame_extents == XCB_ATOM_NONE) gtk_frame_extents = atom("_GTK_FRAME_EXTENTS");
    const auto shadow = edges(window, gtk_frame_extents);
    // The sums are made in 64 bits because an extent can be any 32-bit value a client cares to
    // set; the result is then limited to the range of Rect instead of wrapping.
    const auto clamp = [](std::int64_t v) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    };
    // A client at x 100, 800 wide, with a frame of 1 left and right spans 99 to 901. A client at x
    // 100, 852 wide, that draws a shadow of 26 on both sides spans 126 to 926, which is the 800
    // pixels a user sees.
    const Rect visible{clamp(std::int64_t{client.x} - frame[0] + shadow[0]),
                       clamp(std::int64_t{client.y} - frame[2] + shadow[2]),
                       clamp(std::int64_t{client.x} + client.width + frame[1] - shadow[1]),
                       clamp(std::int64_t{client.y} + client.height + frame[3] - shadow[3])};
    // Extents that leave nothing to see are taken as no border at all.
    if (std::int64_t{visible.right} - visible.left < 1 || std::int64_t{visible.bottom} - visible.top < 1) {
      return Rect{client.x, client.y, clamp(std::int64_t{client.x} + client.width),
                  clamp(std::int64_t{client.y} + client.height)};
    }
    return visible;
  }

  // A window manager that follows EWMH is running.
  bool window_manager_running() {
    // EWMH has a running window manager publish a check window on the root. No EWMH atoms, no such
    // property and a zero window all count as none running, and apply_window_frame() then
    // configures the window itself.
    if (!ewmh_ready) return false;
    xcb_window_t check = XCB_WINDOW_NONE;
    return xcb_ewmh_get_supporting_wm_check_reply(&ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, root), &check,
                                                  nullptr) &&
           check != XCB_WINDOW_NONE;
  }

  // A client message to the root that the window manager acts on; the X
  // error of sending it.
  Result<void> send_to_window_manager(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    // Format 32 means the five data words are sent as 32-bit values, and the server swaps bytes
    // for clients of the other order; a wrong format would garble them.
    for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
    // An empty result means that the server accepted the event, not that the window manager obeyed
    // it. The two substructure masks are what routes a message sent to the root to the window
    // manager.
    auto* error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, root,
                                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                           reinterpret_cast<const char*>(&event)));
    if (!error) return {};
    return fail(plain_x_error(error));
  }

  // The top-level window (a child of the root) that holds the client: the
  // window manager's frame, or the client itself.
  Result<xcb_window_t> frame_of(xcb_window_t window) {
    // Climbs parent by parent. For a client inside a frame, the first step finds the frame as
    // parent, the second finds that the frame's parent is the root and returns the frame; an
    // unframed client is returned at once. The bound keeps a tree that changes underneath from
    // holding the loop forever.
    for (int hops = 0; hops < 64; ++hops) {
      xcb_generic_error_t* error = nullptr;
      auto tree = owned(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), &error));
      if (!tree) return fail(x_error("QueryTree", error));
      if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
      window = tree->parent;
    }
    return fail("the window's ancestors do not reach the root");
  }

  // Pixels of a drawable's area in 32-bit BGRX, through shared memory when large.
  Result<BgraFrame> read_pixels(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                                std::uint16_t height, bool* copy_failed = nullptr) {
    const std::size_t bytes = std::size_t{width} * height * 4;
    BgraFrame frame{{}, width, height};
    // The threshold of 256 KiB is 65536 pixels at four bytes each, so a 256 by 256 area tries
    // shared memory while a 1 by 1 probe goes straight to GetImage.
    if (shm && bytes >= kShmFrom) {
      // A failure of the shared path is dropped on purpose: shared memory does not work with a
      // server on another host, for example, and the plain request below can still succeed.
      // frame.pixels is filled only on success, so nothing half read is left over.
      if (auto read = read_shared(drawable, x, y, width, height, frame); read) return frame;
    }
    xcb_generic_error_t* error = nullptr;
    auto image = owned(xcb_get_image_reply(
        connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
    if (!image) {
      // Raised only when the server refused the copy itself. An image of the wrong depth or size
      // leaves it untouched, which is how copy_screen() tells the two kinds of failure apart.
      if (copy_failed) *copy_failed = true;
      return fail(x_error("GetImage", error));
    }
    // At depths 24 and 32 a pixel normally takes four bytes, which is what the byte count assumes;
    // other depths would be packed differently and are refused rather than misread.
    if (image->depth != 24 && image->depth != 32) return fail(fmt::format("GetImage gave depth {}", image->depth));
    const auto* data = xcb_get_image_data(image.get());
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    // Checked before the copy, since assign() below reads exactly `bytes` from the reply's buffer.
    if (length < bytes) return fail(fmt::format("GetImage gave {} of {} bytes", length, bytes));
    frame.pixels.assign(data, data + bytes);
    return frame;
  }

  // Creates a fresh segment for each read and lets go of it before returning, so nothing outlives
  // the call. The frame is written only when the whole read succeeded; on any failure the caller
  // can go on to another method with it unchanged.
  Result<void> read_shared(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                           std::uint16_t height, BgraFrame& frame) {
    const std::size_t bytes = std::size_t{width} * height * 4;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return fail("shmget failed");
    void* memory = ::shmat(id, nullptr, 0);
    // shmat reports failure with the address -1, not null. The segment already exists by then, so
    // it is marked for removal before leaving; System V segments otherwise stay until the machine
    // restarts.
    if (memory == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return fail("shmat failed");
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    // The checked form waits until the server has attached or refused, so marking the segment for
    // removal next cannot come before the server's attach. The last 0 leaves it writable, which
    // the server needs to store the image.
    xcb_generic_error_t* error = xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, id, 0));
    // The segment goes once both sides let go of it.
    ::shmctl(id, IPC_RMID, nullptr);
    Result<void> out;
    if (error) {
      out = fail(x_error("ShmAttach", error));
    } else {
      // Waiting for this reply is what makes the memory readable: the server has finished writing
      // the pixels when it answers.
      auto image = owned(xcb_shm_get_image_reply(
          connection,
          xcb_shm_get_image(connection, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
          &error));
      if (!image) {
        out = fail(x_error("ShmGetImage", error));
      } else if ((image->depth != 24 && image->depth != 32) || image->size < bytes) {
        out = fail("ShmGetImage gave an unexpected image");
      } else {
        // The pixels are copied out while the segment is still attached here; after the shmdt
        // below the address is no longer valid.
        const auto* data = static_cast<const std::uint8_t*>(memory);
        frame.pixels.assign(data, data + bytes);
      }
      // Only reached when the attach succeeded, so no detach is sent for a segment the server does
      // not know.
      xcb_shm_detach(connection, segment);
    }
    ::shmdt(memory);
    return out;
  }
};

// Does not fail with null: a display that cannot be reached gives a desktop that explains itself
// through unreachable(). Extensions are probed one by one and recorded as flags, so a server
// lacking one still serves the methods that do not need it.
std::shared_ptr<X11Desktop> X11Desktop::connect(std::optional<std::string> display) {
  auto state = std::make_unique<State>();
  // An argument wins over the environment. DISPLAY that is set but empty counts as unset, which
  // leaves `display` without a value and takes the unreachable path below.
  if (!display) {
    const char* env = std::getenv("DISPLAY");
    if (env && *env) display = env;
  }
  state->display = display.value_or("");
  int screen = 0;
  xcb_connection_t* connection = display ? xcb_connect(display->c_str(), &screen) : nullptr;
  // xcb_connect hands back a connection object even when connecting failed, so the error has to be
  // asked for, and the object still has to be released with xcb_disconnect.
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    state->unreachable = std::string(kNoDisplay);
    return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(state)));
  }
  state->connection = connection;
  state->screen_number = screen;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The display string may name a screen, as ":0.1" does screen 1. The iterator starts at screen 0
  // and is moved on that many times, so that root and the size belong to the chosen screen.
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  state->root = it.data->root;
  state->screen_width = it.data->width_in_pixels;
  state->screen_height = it.data->height_in_pixels;

  // Waits for the replies to all the EWMH atom requests. The methods that use the atoms test the
  // flag and give a plain answer such as false or none when this failed.
  state->ewmh_ready = xcb_ewmh_init_atoms_replies(&state->ewmh, xcb_ewmh_init_atoms(connection, &state->ewmh), nullptr);

  // NameWindowPixmap, which render_window() depends on, came with version 0.2 of Composite, so an
  // older server is treated as having none.
  if (xcb_get_extension_data(connection, &xcb_composite_id)->present) {
    auto version = owned(xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4),
                                                           nullptr));
    if (version && (version->major_version > 0 || version->minor_version >= 2)) {
      // Every top-level window renders into its own pixmap from now on,
      // for as long as this connection lives.
      state->composite = !xcb_request_check(
          connection,
          xcb_composite_redirect_subwindows_checked(connection, state->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    }
  }
  if (xcb_get_extension_data(connection, &xcb_shm_id)->present) {
    auto version = owned(xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
    // Only the presence of the extension is settled here. Whether the server can really attach a
    // segment shows at each read, where read_pixels() falls back if it cannot.
    state->shm = version != nullptr;
  }
  if (xcb_get_extension_data(connection, &xcb_randr_id)->present) {
    auto version = owned(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // The monitor list requests belong to RandR 1.5. With an older server monitors() and
    // primary_screen() report the whole X screen instead.
    state->randr = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  if (xcb_get_extension_data(connection, &xcb_res_id)->present) {
    auto version = owned(xcb_res_query_version_reply(connection, xcb_res_query_version(connection, 1, 2), nullptr));
    // Asking for a client's process id came with version 1.2 of the X-Resource extension; without
    // it window_pid() relies on the window's own property.
    state->res = version && (version->server_major > 1 || version->server_minor >= 2);
  }

  State* raw = state.get();
  // The address of the accessibility bus is published as a property of the root window. It is
  // given as a function, not a value, so the property is read when the callback runs and not at
  // startup.
  state->atspi = std::make_unique<Atspi>([raw]() -> std::optional<std::string> {
    const xcb_atom_t bus = raw->atom("AT_SPI_BUS");
    if (bus == XCB_ATOM_NONE) return std::nullopt;
    return raw->text_property(raw->root, bus);
  });
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(state)));
}

X11Desktop::X11Desktop(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Desktop::~X11Desktop() = default;

std::optional<std::string> X11Desktop::unreachable() const { return state_->unreachable; }

// In order from top to bottom, which window_at() depends on: a list of A, B, C with C topmost
// comes back as C, B, A. An empty result also stands for no display, no EWMH atoms or a failed
// request.
std::vector<WindowId> X11Desktop::top_level_windows() {
  std::vector<WindowId> out;
  if (state_->unreachable || !state_->ewmh_ready) return out;
  xcb_ewmh_get_windows_reply_t list;
  if (!xcb_ewmh_get_client_list_stacking_reply(
          &state_->ewmh, xcb_ewmh_get_client_list_stacking(&state_->ewmh, state_->screen_number), &list, nullptr)) {
    return out;
  }
  // The list runs bottom to top.
  for (std::uint32_t i = list.windows_len; i > 0; --i) out.push_back(list.windows[i - 1]);
  // The list points into the reply, so it is released only after the ids have been copied.
  xcb_ewmh_get_windows_reply_wipe(&list);
  return out;
}

bool X11Desktop::is_visible(WindowId window) {
  // Every window the window manager lists is shown (or iconified) by it.
  return !state_->unreachable && window != 0;
}

namespace {

// Whether the window state the cookie asks for holds _NET_WM_STATE_HIDDEN.
bool hidden_reply(xcb_ewmh_connection_t& ewmh, xcb_get_property_cookie_t cookie) {
  xcb_ewmh_get_atoms_reply_t atoms;
  // A state that cannot be read, for example of a window just closed, counts as not hidden. The
  // cookie must be one not yet collected, because a reply can be fetched only once.
  if (!xcb_ewmh_get_wm_state_reply(&ewmh, cookie, &atoms, nullptr)) return false;
  const bool hidden =
      std::find(atoms.atoms, atoms.atoms + atoms.atoms_len, ewmh._NET_WM_STATE_HIDDEN) != atoms.atoms + atoms.atoms_len;
  // The answer is computed before this line, since the atoms live in the reply that is released
  // here.
  xcb_ewmh_get_atoms_reply_wipe(&atoms);
  return hidden;
}

}  // namespace

// False also covers "unknown": no display, no EWMH atoms or no readable state.
bool X11Desktop::is_minimized(WindowId window) {
  if (state_->unreachable || !state_->ewmh_ready) return false;
  return hidden_reply(state_->ewmh, xcb_ewmh_get_wm_state(&state_->ewmh, static_cast<xcb_window_t>(window)));
}

// Returns whether the element is enabled, then whether the window is minimized, in about the time
// of the slower question instead of the sum of both.
std::pair<std::optional<bool>, bool> X11Desktop::element_enabled_in_window(const ElementRef& element, WindowId window) {
  if (state_->unreachable || !state_->ewmh_ready) return {element_enabled(element), false};
  // The server answers the window's state while the application answers
  // the element's.
  const auto cookie = xcb_ewmh_get_wm_state(&state_->ewmh, static_cast<xcb_window_t>(window));
  // Without the flush the request could sit in the output buffer until its reply is awaited, and
  // the two questions would run one after the other again.
  xcb_flush(state_->connection);
  const auto enabled = element_enabled(element);
  return {enabled, hidden_reply(state_->ewmh, cookie)};
}

// Prefers the server's own knowledge over _NET_WM_PID, which the client writes itself and can
// leave out or, inside a container, fill with a number from another process namespace.
std::optional<std::uint32_t> X11Desktop::window_pid(WindowId window) {
  if (state_->unreachable) return std::nullopt;
  auto* c = state_->connection;
  if (state_->res) {
    // The server knows which local client made the window.
    xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(window), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto ids = owned(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (ids) {
      // The reply is a list and an entry may carry another kind of id or no value at all, so the
      // mask and the length are both checked before the value is read.
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          return *xcb_res_client_id_value_value(it.data);
        }
      }
    }
  }
  // A zero is treated as no answer: it is no process that could own a window, and matching it
  // against applications would be meaningless.
  std::uint32_t pid = 0;
  if (state_->ewmh_ready &&
      xcb_ewmh_get_wm_pid_reply(&state_->ewmh, xcb_ewmh_get_wm_pid(&state_->ewmh, static_cast<xcb_window_t>(window)),
                                &pid, nullptr) &&
      pid != 0) {
    return pid;
  }
  return std::nullopt;
}

// Tries the EWMH name, which is UTF-8, and then the older WM_NAME. An empty title falls through to
// the next source, and none is returned when both are empty or missing.
std::optional<std::string> X11Desktop::window_title(WindowId window) {
  if (state_->unreachable) return std::nullopt;
  // A text property may hold several NUL-separated strings (or a stray
  // terminator): the title is the first.
  const auto first_string = [](std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); };
  if (state_->ewmh_ready) {
    xcb_ewmh_get_utf8_strings_reply_t name;
    if (xcb_ewmh_get_wm_name_reply(&state_->ewmh, xcb_ewmh_get_wm_name(&state_->ewmh, static_cast<xcb_window_t>(window)),
                                   &name, nullptr)) {
      // Copied into a string of its own, because the next line releases the memory that the view
      // points into.
      std::string title(first_string(std::string_view(name.strings, name.strings_len)));
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
      if (!title.empty()) return velmoran::text::lossy_utf8(title);
    }
  }
  // Every byte of this property is converted as Latin-1, the encoding that its classic type STRING
  // uses.
  auto legacy = state_->text_property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_NAME);
  if (!legacy) return std::nullopt;
  const std::string_view title = first_string(*legacy);
  if (title.empty()) return std::nullopt;
  return latin1_to_utf8(title);
}

Result<Rect> X11Desktop::window_rect(WindowId window) {
  if (state_->unreachable) return fail(*state_->unreachable);
  auto area = state_->client_area(static_cast<xcb_window_t>(window));
  // A window that closed in the meantime ends here with the X error, so callers that go through a
  // list of windows must expect a failure for a single one.
  if (!area) return std::unexpected(area.error());
  return state_->visible_rect(static_cast<xcb_window_t>(window), *area);
}

// None is returned only without a display. Whatever else cannot be determined gives false, that
// is, the window is taken as being on the current desktop.
std::optional<bool> X11Desktop::is_cloaked(WindowId window) {
  if (state_->unreachable) return std::nullopt;
  if (!state_->ewmh_ready) return false;
  std::uint32_t current = 0;
  std::uint32_t desktop = 0;
  if (!xcb_ewmh_get_current_desktop_reply(
          &state_->ewmh, xcb_ewmh_get_current_desktop(&state_->ewmh, state_->screen_number), &current, nullptr) ||
      !xcb_ewmh_get_wm_desktop_reply(&state_->ewmh,
                                     xcb_ewmh_get_wm_desktop(&state_->ewmh, static_cast<xcb_window_t>(window)),
                                     &desktop, nullptr)) {
    return false;  // a window manager without desktops hides nothing
  }
  // The all-ones value marks a window shown on every desktop, so it is not hidden whichever is
  // current. Otherwise a window on desktop 0 while desktop 1 is current counts as cloaked.
  return desktop != 0xFFFFFFFFu && desktop != current;
}

std::optional<std::string> X11Desktop::class_name(WindowId window) {
  if (state_->unreachable) return std::nullopt;
  auto value = state_->text_property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS);
  if (!value) return std::nullopt;
  // "instance\0class\0": the class is the second string.
  const std::size_t cut = value->find('\0');
  if (cut == std::string::npos) return std::nullopt;
  // For "xterm\0XTerm\0" the first NUL is at 5, the rest from 6 is "XTerm\0", and cutting at its
  // NUL leaves "XTerm". A value with one string and no NUL has no class and was turned away above.
  std::string name = value->substr(cut + 1);
  if (const std::size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> X11Desktop::process_image_path(WindowId window) {
  const auto pid = window_pid(window);
  if (!pid) return std::nullopt;
  std::error_code ec;
  // The link can be read only for processes that still run and that this user may inspect;
  // otherwise there is no path, which is not reported as an error.
  auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *pid), ec);
  if (ec) return std::nullopt;
  return path.string();
}

// Finds the application with the window's pid and asks it once. Only a name that was obtained is
// remembered; a failure is asked again at the next call.
std::optional<std::string> X11Desktop::toolkit_name(WindowId window) {
  const auto pid = window_pid(window);
  if (!pid) return std::nullopt;
  // The pid is part of the key because window ids are reused: a new window with an old id but
  // another process must not inherit the earlier answer.
  const std::pair key{window, *pid};
  {
    std::lock_guard lock(state_->toolkit_mutex);
    if (auto it = state_->toolkits.find(key); it != state_->toolkits.end()) return it->second;
  }
  // The lock is not held during these calls, so a slow application does not block other threads.
  // Two threads may then ask the same question; emplace keeps the first answer, and both are the
  // same.
  auto apps = state_->atspi->applications();
  if (!apps) return std::nullopt;
  for (const auto& app : *apps) {
    if (app.pid != pid) continue;
    auto name = state_->atspi->toolkit_name(app.bus_name);
    if (name) {
      std::lock_guard lock(state_->toolkit_mutex);
      // Windows come and go: the memo starts over rather than grow.
      if (state_->toolkits.size() >= 256) state_->toolkits.clear();
      state_->toolkits.emplace(key, *name);
    }
    // The first application with this pid decides, even when it gave no name; a further one with
    // the same pid is not asked.
    return name;
  }
  return std::nullopt;
}

std::optional<WindowId> X11Desktop::window_at(std::int32_t x, std::int32_t y) {
  // Goes from the top down, so the first hit is the one that covers the others. Right and bottom
  // are exclusive: a window from 0 to 100 contains x 99 but not x 100, so neighbours that touch do
  // not both match.
  for (const WindowId window : top_level_windows()) {
    if (is_minimized(window) || is_cloaked(window).value_or(false)) continue;
    auto rect = window_rect(window);
    if (rect && rect->left <= x && x < rect->right && rect->top <= y && y < rect->bottom) return window;
  }
  return std::nullopt;
}

// ---- accessibility ----

namespace {

// The shared area in pixels, zero when the rectangles only touch or lie apart. (0, 0, 100, 100)
// and (50, 50, 150, 150) share 50 by 50, that is 2500. The test for both sides positive matters,
// as two negative ones would multiply to a positive area.
std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t w = std::min<std::int64_t>(a.right, b.right) - std::max<std::int64_t>(a.left, b.left);
  const std::int64_t h = std::min<std::int64_t>(a.bottom, b.bottom) - std::max<std::int64_t>(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Walks one window's accessible tree. window_element() picks the root and sets the Chromium flag
// for the later reads, read_ahead() may then fetch levels in bulk, and read() and children() hand
// out what was fetched before they ask the applications. It carries a deadline and a count of what
// was skipped, so one reader serves one walk.
class X11TreeReader final : public TreeReader {
 public:
  X11TreeReader(X11Desktop& desktop, Atspi& atspi) : desktop_(desktop), atspi_(atspi) {}

  // The frame of the window's application that matches the window by
  // title and place; an element with nothing in it when the application
  // has no accessibility.
  Result<ElementRef> window_element(WindowId window) override {
    // An object without a bus name stands for "no accessibility here". read() recognises it by the
    // empty name and answers with an empty node, so a caller need not treat this case as an error.
    const auto empty = ElementRef(std::make_shared<AtspiObject>("", ""));
    const auto pid = desktop_.window_pid(window);
    if (!pid) return empty;
    auto apps = atspi_.applications();
    if (!apps) return std::unexpected(apps.error());
    std::vector<std::shared_ptr<const AtspiObject>> frames;
    for (const auto& app : *apps) {
      if (app.pid != pid) continue;
      // One application that cannot list its windows is passed over, since another bus name with
      // the same pid may still hold the frame.
      if (auto top = atspi_.top_level_objects(app.bus_name)) frames.insert(frames.end(), top->begin(), top->end());
    }
    if (frames.empty()) return empty;
    const auto title = desktop_.window_title(window);
    const auto rect = desktop_.window_rect(window);
    // Settled before the first read, because it is passed to this and each later read of the same
    // tree.
    chromium_ = is_chromium_target_window(desktop_, window);
    auto nodes = atspi_.read(frames, true, true, chromium_);
    std::optional<std::size_t> best;
    std::int64_t best_score = -1;
    // Scores every frame that answered and keeps the best; on a tie the earlier one stays.
    // Starting from -1 lets a frame with score 0 win, so an application whose title and place both
    // fail to match still yields a frame.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]) continue;
      const ElementProps& p = nodes[i]->props;
      std::int64_t score = 0;
      // A matching title outweighs ordinary overlaps: a full 1920 by 1080 overlap adds 2073600,
      // far below 2 to the power of 50. The overlap therefore decides only between frames that are
      // equal on the title.
      if (title && p.name == title) score += std::int64_t{1} << 50;
      if (rect && p.rect) score += overlap(*rect, *p.rect);
      if (score > best_score) {
        best = i;
        best_score = score;
      }
    }
    if (!best) return empty;
    // The winner has been read in full already, so the read() that normally follows for this
    // element can take it without another round trip.
    read_ = nodes[*best];
    return read_->element;
  }

  Result<TreeNode> read(const ElementRef& element) override {
    // Handed out once and then forgotten, so a second read of the same element asks the
    // application again and sees its present state.
    if (read_ && read_->element == element) return *std::exchange(read_, std::nullopt);
    const auto& object = static_cast<const AtspiObject&>(*element);
    if (object.bus_name.empty()) return TreeNode{element, {}};
    auto nodes = atspi_.read({std::static_pointer_cast<const AtspiObject>(element)}, false, true, chromium_);
    // One object was asked for, so there is one slot in the answer, and an empty slot means that
    // the application did not give this object.
    if (!nodes.front()) return fail("the AT-SPI read of " + object.object_path + " failed");
    return std::move(*nodes.front());
  }

  // Three sources in order: children already read ahead, a wide object's children fetched by
  // index, or the list that came with the node. `limit` restricts only the wide case; the other
  // two return what they hold.
  Result<std::vector<std::optional<TreeNode>>> children(const TreeNode& node, std::uint64_t limit) override {
    if (auto ahead = read_ahead_.find(node.element.get()); ahead != read_ahead_.end()) {
      return std::move(ahead->second);
    }
    const auto& object = static_cast<const AtspiObject&>(*node.element);
    if (object.wide()) return read_wide(object, limit);
    // An unlisted node is an error and not an empty result, so that a failed listing is not
    // mistaken for a leaf.
    if (!object.children_listed) return fail("the AT-SPI children of " + object.object_path + " were not listed");
    auto nodes = read_while_in_time(object.children);
    leave_unread(object, nodes.size());
    return nodes;
  }

  // Reads the subtree a level at a time, every node of a level in one
  // batch, so the round trips grow with the depth and not the size. A wide
  // node gives only as many children as the node budget has room for.
  void read_ahead(const TreeNode& node, const Lookahead& limits) override {
    // Kept for the later calls too: children() reads after this one stop at the same deadline.
    // Without a read-ahead there is no deadline.
    limits_ = limits;
    std::vector<const TreeNode*> level{&node};
    std::uint64_t read = 0;
    // Depth 1 is the node's direct children, so a max_depth of 2 reads children and grandchildren.
    // The node budget is checked between levels, which means that a level once begun may carry the
    // count past it.
    for (std::uint64_t depth = 1;
         depth <= limits.max_depth && !level.empty() && read < limits.max_nodes && in_time(); ++depth) {
      std::vector<std::shared_ptr<const AtspiObject>> objects;
      std::vector<const TreeNode*> listed;
      for (const TreeNode* parent : level) {
        const auto& object = static_cast<const AtspiObject&>(*parent->element);
        // Wide nodes are left for the second loop below, where their share is limited, and nodes
        // without a list are left for children() to report.
        if (object.wide() || !object.children_listed) continue;
        listed.push_back(parent);
        objects.insert(objects.end(), object.children.begin(), object.children.end());
      }
      auto nodes = read_while_in_time(objects);
      read += nodes.size();
      std::size_t at = 0;
      for (const TreeNode* parent : listed) {
        // Out of time inside the level: the parent it stopped in keeps what
        // was read; the ones not reached read their children themselves, if
        // the walk comes to them (and there is time).
        const auto& object = static_cast<const AtspiObject&>(*parent->element);
        // `nodes` is the children of all listed parents in one row, and `at` marks where the
        // current parent begins. With 10, 20 and 30 children and 25 nodes read, the first parent
        // gets 10, the second gets 15 and the loop stops; the third has no entry.
        const std::size_t got = std::min(object.children.size(), nodes.size() - at);
        read_ahead_[parent->element.get()].assign(
            std::make_move_iterator(nodes.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(nodes.begin() + static_cast<std::ptrdiff_t>(at + got)));
        at += got;
        leave_unread(object, got);
        if (got < object.children.size()) break;
      }
      for (const TreeNode* parent : level) {
        const auto& object = static_cast<const AtspiObject&>(*parent->element);
        if (!object.wide() || !in_time()) continue;
        auto& slot = read_ahead_[parent->element.get()];
        // What is left of the budget: with 500 allowed and 120 read, 380. The inner min keeps the
        // unsigned subtraction from wrapping to a huge number when earlier levels already went
        // past the limit.
        slot = read_wide(object, limits.max_nodes - std::min(limits.max_nodes, read));
        read += slot.size();
      }
      std::vector<const TreeNode*> next;
      for (const TreeNode* parent : level) {
        auto slot = read_ahead_.find(parent->element.get());
        if (slot == read_ahead_.end()) continue;
        for (const auto& child : slot->second) {
          // These pointers reach into the vectors stored in read_ahead_. They stay valid while the
          // map grows, because an unordered_map does not move its elements, and a vector is not
          // changed again once its level is done.
          if (child && child->props.has_children) next.push_back(&*child);
        }
      }
      level = std::move(next);
    }
  }

  [[nodiscard]] Unread unread() const override { return unread_; }

  Result<std::vector<RootChild>> root_children() override {
    auto apps = atspi_.applications();
    if (!apps) return std::unexpected(apps.error());
    std::vector<RootChild> out;
    for (const auto& app : *apps) {
      auto top = atspi_.top_level_objects(app.bus_name);
      if (!top) {
        // A failing application becomes an entry of its own that carries the error and the pid, so
        // the others are still listed and the caller can tell which process did not answer.
        out.push_back({std::unexpected(top.error()), app.pid});
        continue;
      }
      for (auto& frame : *top) out.push_back({ElementRef(std::move(frame)), app.pid});
    }
    return out;
  }

 private:
  // Whether there is time left to read: until the read-ahead's deadline.
  [[nodiscard]] bool in_time() const { return !limits_ || limits_->clock->now() < limits_->deadline; }

  // Up to `limit` children of a wide object, listed by index and read a
  // slice at a time while there is time; the rest are left unread.
  std::vector<std::optional<TreeNode>> read_wide(const AtspiObject& object, std::uint64_t limit) {
    std::vector<std::optional<TreeNode>> out;
    // The smaller of what exists and what may be read: with 5000 children and a limit of 380, 380
    // are wanted and leave_unread() accounts for the other 4620.
    const std::size_t wanted = std::min<std::uint64_t>(object.child_count, limit);
    while (out.size() < wanted && in_time() && !unread_.application_gone) {
      auto slice = atspi_.children_at(object, out.size(), wanted - out.size());
      // A slice without a single object may be a gap or the end of the application, so presence is
      // checked only then and the normal case costs no extra call. Once marked gone, the reader
      // stops asking for the rest.
      if (std::ranges::none_of(slice, [](const auto& o) { return o != nullptr; }) && !atspi_.present(object.bus_name)) {
        unread_.application_gone = true;
      }
      auto nodes = read_while_in_time(slice);
      std::move(nodes.begin(), nodes.end(), std::back_inserter(out));
    }
    leave_unread(object, out.size());
    return out;
  }

  // The objects read a slice at a time while there is time, in order: the
  // ones read (an index that did not answer reads as none), fewer than
  // asked when time ran out or the application went away.
  std::vector<std::optional<TreeNode>> read_while_in_time(const std::vector<std::shared_ptr<const AtspiObject>>& objects) {
    std::vector<std::optional<TreeNode>> out;
    out.reserve(objects.size());
    for (std::size_t at = 0; at < objects.size() && in_time() && !unread_.application_gone; at += Atspi::kSlice) {
      const auto end = std::min(objects.size(), at + Atspi::kSlice);
      std::vector<std::shared_ptr<const AtspiObject>> slice;
      for (std::size_t i = at; i < end; ++i) {
        if (objects[i]) slice.push_back(objects[i]);
      }
      // Only objects that exist are sent, so the answer is shorter than the slice when there are
      // gaps. It must hold one slot per object sent, because the loop below pairs them by
      // position.
      auto nodes = atspi_.read(slice, false, true, chromium_);
      if (!slice.empty() && std::ranges::none_of(nodes, [](const auto& n) { return n.has_value(); }) &&
          !atspi_.present(slice.front()->bus_name)) {
        unread_.application_gone = true;
      }
      for (std::size_t i = at, k = 0; i < end; ++i) {
        // Puts the gaps back: for objects A, none, B the answers a, b become a, none, b. The
        // output thus stays aligned with the input, which read_ahead() relies on to divide a level
        // among its parents.
        out.push_back(objects[i] ? std::move(nodes[k++]) : std::nullopt);
      }
    }
    return out;
  }

  // The object's children past the `read` first ones are left unread.
  void leave_unread(const AtspiObject& object, std::size_t read) {
    // A wide object knows its number of children without holding them all, so the count is used
    // for it, while for others the list itself is the number.
    const std::size_t all = object.wide() ? object.child_count : object.children.size();
    if (all <= read) return;
    unread_.nodes += all - read;
    // Children can be left out because of the limit or because the application went away as well;
    // only a passed deadline sets this flag.
    if (!in_time()) unread_.out_of_time = true;
  }

  X11Desktop& desktop_;
  Atspi& atspi_;
  std::optional<TreeNode> read_;  // the window's element, read while it was matched
  std::optional<bool> chromium_;  // whether that window is a Chromium-family one
  // Children read ahead, by their parent's element; each taken once.
  std::unordered_map<const Element*, std::vector<std::optional<TreeNode>>> read_ahead_;
  // Empty until read_ahead() is called, and in_time() then always says yes.
  std::optional<Lookahead> limits_;
  Unread unread_;
};

}  // namespace

Result<std::unique_ptr<TreeReader>> X11Desktop::open_tree_reader() {
  if (state_->unreachable) return fail(*state_->unreachable);
  // Opens the bus now, so a desktop without accessibility fails here with its reason and not
  // somewhere in the middle of a walk.
  if (auto bus = state_->atspi->connection(); !bus) return std::unexpected(bus.error());
  return std::unique_ptr<TreeReader>(std::make_unique<X11TreeReader>(*this, *state_->atspi));
}

Result<void> X11Desktop::probe_accessibility() {
  if (state_->unreachable) return fail(*state_->unreachable);
  // Listing the applications exercises the whole path of bus and registry. An empty list passes:
  // it means that nothing is registered, not that accessibility is broken.
  auto apps = state_->atspi->applications();
  if (!apps) return std::unexpected(apps.error());
  return {};
}

// ---- capture ----

Result<BgraFrame> X11Desktop::render_window(WindowId window, const ScreenRect& area) {
  if (state_->unreachable) return fail(*state_->unreachable);
  if (!state_->composite) return fail("the X server has no Composite extension");
  auto* c = state_->connection;
  // The redirect in connect() covers the root's direct children, so it is the window manager's
  // frame that has a pixmap, and the client's pixels are found inside that.
  auto frame = state_->frame_of(static_cast<xcb_window_t>(window));
  if (!frame) return std::unexpected(frame.error());
  xcb_generic_error_t* error = nullptr;
  auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, *frame), &error));
  if (!geometry) return fail(x_error("GetGeometry", error));
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  // Names the frame's current contents, so the window can be read while others cover it. The name
  // is this client's own resource and is released below on both the good and the failed path; when
  // the request fails there is nothing to release.
  if ((error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, *frame, pixmap)))) {
    return fail(x_error("NameWindowPixmap", error));
  }
  // The pixmap holds the frame with its border, from the frame's corner.
  const std::int64_t px = geometry->x;
  const std::int64_t py = geometry->y;
  // X reports the size without the border: 400 wide with a border of 2 takes 404 pixels. 64-bit
  // arithmetic keeps these sums and those of the area from overflowing.
  const std::int64_t pw = geometry->width + 2 * geometry->border_width;
  const std::int64_t ph = geometry->height + 2 * geometry->border_width;
  // The part of the area that the frame covers. For a frame from 100 to 500 and an area of 200
  // pixels from 90, that is 100 to 290; if nothing overlaps, the copy is skipped.
  const std::int64_t left = std::max<std::int64_t>(area.x, px);
  const std::int64_t top = std::max<std::int64_t>(area.y, py);
  const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(area.x) + area.width, px + pw);
  const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(area.y) + area.height, py + ph);
  // The result has the full size asked for and starts as zero bytes, so whatever lies outside the
  // frame stays zero and the caller need not handle a smaller image.
  BgraFrame out{std::vector<std::uint8_t>(static_cast<std::size_t>(area.width) * area.height * 4, 0),
                static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)};
  Result<void> copied;
  if (left < right && top < bottom) {
    auto pixels = state_->read_pixels(pixmap, static_cast<std::int16_t>(left - px), static_cast<std::int16_t>(top - py),
                                      static_cast<std::uint16_t>(right - left), static_cast<std::uint16_t>(bottom - top));
    if (!pixels) {
      copied = std::unexpected(pixels.error());
    } else {
      const std::size_t row = pixels->width * std::size_t{4};
      for (std::uint32_t r = 0; r < pixels->height; ++r) {
        // Moves each row to its place in the larger image. With the area starting at 90 and the
        // overlap at 100, row 0 begins 10 pixels in, at byte 40, and 190 pixels of 4 bytes are
        // copied.
        std::memcpy(out.pixels.data() + ((static_cast<std::size_t>(top - area.y) + r) * out.width +
                                         static_cast<std::size_t>(left - area.x)) * 4,
                    pixels->pixels.data() + r * row, row);
      }
    }
  }
  xcb_free_pixmap(c, pixmap);
  if (!copied) return std::unexpected(copied.error());
  return out;
}

// Gives edges, not sizes: a 1920 wide monitor at x 1920 has right 3840.
std::vector<Rect> X11Desktop::monitors() {
  std::vector<Rect> out;
  if (state_->unreachable) return out;
  if (state_->randr) {
    auto* c = state_->connection;
    auto reply = owned(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, state_->root, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        out.push_back({it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height});
      }
    }
  }
  // Holds for no RandR 1.5, a failed request and an empty list alike, so the result is empty only
  // when there is no display.
  if (out.empty()) out.push_back({0, 0, state_->screen_width, state_->screen_height});
  return out;
}

std::expected<BgraFrame, ScreenCopyError> X11Desktop::copy_screen(const ScreenRect& area) {
  if (state_->unreachable) return std::unexpected(ScreenCopyError{*state_->unreachable, std::nullopt});
  if (area.x < std::numeric_limits<std::int16_t>::min() || area.y < std::numeric_limits<std::int16_t>::min() ||
      area.width < 1 || area.height < 1 || area.width > 0xFFFF || area.height > 0xFFFF) {
    return std::unexpected(ScreenCopyError{"the area is outside what X11 can copy", std::nullopt});
  }
  // Separates the two error fields: a refusal by the server goes to the second one with the first
  // left empty, while an unusable image or an unreachable display is told in the first.
  bool copy_failed = false;
  auto pixels = state_->read_pixels(state_->root, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                                    static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                                    &copy_failed);
  if (!pixels) {
    if (copy_failed) return std::unexpected(ScreenCopyError{"", pixels.error().full()});
    return std::unexpected(ScreenCopyError{pixels.error().full(), std::nullopt});
  }
  return std::move(*pixels);
}

Result<ScreenRect> X11Desktop::primary_screen() {
  if (state_->unreachable) return fail(*state_->unreachable);
  if (state_->randr) {
    auto* c = state_->connection;
    auto reply = owned(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, state_->root, 1), nullptr));
    if (reply) {
      std::optional<ScreenRect> first;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const ScreenRect r{it.data->x, it.data->y, it.data->width, it.data->height};
        if (it.data->primary) return r;
        // Remembered in case no monitor is marked as primary, which RandR permits; the first
        // listed then serves, and the whole X screen if there is none at all.
        if (!first) first = r;
      }
      if (first) return *first;
    }
  }
  return ScreenRect{0, 0, state_->screen_width, state_->screen_height};
}

Result<void> X11Desktop::probe_capture_device() {
  if (state_->unreachable) return fail(*state_->unreachable);
  if (!state_->composite) return fail("the X server has no Composite extension");
  // Really reads one pixel of the root, so it finds a server that has the extension but refuses
  // the copy. At four bytes it goes through GetImage and tells nothing about shared memory.
  auto pixel = state_->read_pixels(state_->root, 0, 0, 1, 1);
  if (!pixel) return std::unexpected(pixel.error());
  return {};
}

InteractiveDesktopProbe X11Desktop::probe_interactive_desktop() {
  InteractiveDesktopProbe probe;
  probe.session_id = process_login_session(static_cast<std::uint32_t>(::getpid()));
  if (state_->unreachable) {
    // On X11 the three questions come down to one, whether the display can be reached, so one
    // reason answers them all.
    probe.window_station_error = probe.thread_desktop_error = probe.input_desktop_error = *state_->unreachable;
    return probe;
  }
  probe.window_station_ok = true;
  // Both names are the same because an X display has no separate input desktop; for display ":0"
  // each reads "x11::0".
  probe.thread_desktop_name = probe.input_desktop_name = "x11:" + state_->display;
  xcb_window_t active = 0;
  if (state_->ewmh_ready &&
      xcb_ewmh_get_active_window_reply(
          &state_->ewmh, xcb_ewmh_get_active_window(&state_->ewmh, state_->screen_number), &active, nullptr) &&
      active != 0) {
    // Left unset when nothing is active or the window manager does not say, which does not make
    // the probe fail.
    probe.foreground_window = active;
  }
  return probe;
}

}  // namespace quv::desktop::x11

namespace quv::desktop::x11 {

// This and the activation, raising and owner queries below go through the input connection, not
// the one used for queries. If that cannot be opened they answer none or false, or do nothing.
std::optional<WindowId> X11Desktop::foreground_window() {
  auto* input = state_->input_path();
  return input ? input->active_window() : std::nullopt;
}

void X11Desktop::request_foreground(WindowId window) {
  if (auto* input = state_->input_path()) input->activate(window);
}

bool X11Desktop::activation_processed(WindowId window) {
  auto* input = state_->input_path();
  // False also when there is no input connection, so a caller that waits for this needs a limit of
  // its own.
  return input && input->focus_inside(window);
}

std::optional<WindowId> X11Desktop::owner_window(WindowId window) {
  auto* input = state_->input_path();
  return input ? input->transient_for(window) : std::nullopt;
}

void X11Desktop::raise_window(WindowId window) {
  if (auto* input = state_->input_path()) input->raise(window);
}

// Asking has an effect: the first call opens the input connection, and a failed attempt is
// remembered for good.
bool X11Desktop::synthetic_input_available() { return state_->input_path() != nullptr; }

bool X11Desktop::minimize_window(WindowId window) {
  if (state_->unreachable) return false;
  const xcb_atom_t change_state = state_->atom("WM_CHANGE_STATE");
  if (change_state == XCB_ATOM_NONE) return false;
  // ICCCM 4.1.4: the window manager iconifies on this message; it activates
  // nothing.
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window);
  event.type = change_state;
  event.data.data32[0] = 3;  // IconicState
  auto* c = state_->connection;
  // Sent without a check, so true means that the message went out. Whether the window became
  // minimized has to be asked with is_minimized() afterwards.
  xcb_send_event(c, 0, state_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
  return true;
}

std::optional<std::string> X11Desktop::startup_id(WindowId window) {
  if (state_->unreachable) return std::nullopt;
  auto* c = state_->connection;
  const xcb_atom_t property = state_->atom("_NET_STARTUP_ID");
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto xid = static_cast<xcb_window_t>(window);
  // Toolkits set it on the client leader; some on the window itself.
  if (auto own = state_->text_property(xid, property)) return own;
  const xcb_atom_t leader_atom = state_->atom("WM_CLIENT_LEADER");
  auto reply = owned(xcb_get_property_reply(c, xcb_get_property(c, 0, xid, leader_atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
  // One window id is 4 bytes in format 32. An unset property has format 0 and stops here, before
  // the value is read.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  const auto leader = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  // A leader may name itself, and its property was already found missing above, so asking again
  // would bring nothing.
  if (leader == XCB_WINDOW_NONE || leader == xid) return std::nullopt;
  return state_->text_property(leader, property);
}

std::optional<std::pair<std::int32_t, std::int32_t>> X11Desktop::pointer_position() {
  if (state_->unreachable) return std::nullopt;
  auto* c = state_->connection;
  auto reply = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, state_->root), nullptr));
  if (!reply) return std::nullopt;
  // Coordinates on the root, the same space as the window rectangles, so they can go straight into
  // window_at().
  return std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
}

std::optional<Rect> X11Desktop::frame_extents(WindowId window) {
  if (state_->unreachable || !state_->ewmh_ready) return std::nullopt;
  xcb_ewmh_get_extents_reply_t extents{};
  if (!xcb_ewmh_get_frame_extents_reply(
          &state_->ewmh, xcb_ewmh_get_frame_extents(&state_->ewmh, static_cast<xcb_window_t>(window)), &extents,
          nullptr)) {
    return std::nullopt;
  }
  // The Rect carries four border widths and no position: a title bar of 30 with sides of 1 is left
  // 1, top 30, right 1, bottom 1.
  return Rect{static_cast<std::int32_t>(extents.left), static_cast<std::int32_t>(extents.top),
              static_cast<std::int32_t>(extents.right), static_cast<std::int32_t>(extents.bottom)};
}

Result<std::unique_ptr<InputAttachment>> X11Desktop::attach_input(WindowId window) {
  if (state_->unreachable) return fail(*state_->unreachable);
  // Called for its effect: it settles state_->input, so that the next line can return the actual
  // reason of a failed connection, which the null pointer alone would lose.
  state_->input_path();
  if (!state_->input) return std::unexpected(state_->input.error());
  return (*state_->input)->attach(window);
}

}  // namespace quv::desktop::x11

namespace quv::desktop::x11 {

namespace {

// Applies to each matching application by itself, so a process that registered twice can yield up
// to twice as many.
constexpr std::size_t kElementLimit = 20000;

// Null for an element of another kind as well as for an empty reference, so this one test covers
// both in the callers.
const AtspiObject* atspi_object(const ElementRef& element) { return dynamic_cast<const AtspiObject*>(element.get()); }

}  // namespace

Result<std::vector<ElementAction>> X11Desktop::element_actions(const ElementRef& element) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->actions(*object);
}

Result<void> X11Desktop::do_element_action(const ElementRef& element, std::size_t index) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->do_action(*object, index);
}

namespace {

// The click patterns by role and action, as the toolkits expose them: a
// button's press, a check box's toggle, a tab selected in its list, a
// combo box's press that opens it.
struct ClickActions {
  std::string role;
  std::vector<ElementAction> actions;
  [[nodiscard]] std::optional<std::size_t> action(std::initializer_list<std::string_view> names) const {
    // The order of the names is the order of preference, since they form the outer loop: for
    // actions "press", "click" and names "click", "press" the result is 1. The index counts in the
    // application's own list and is what do_action() expects.
    for (const auto name : names) {
      for (std::size_t i = 0; i < actions.size(); ++i) {
        if (velmoran::text::ascii_iequals(actions[i].name, name)) return i;
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] bool role_in(std::initializer_list<std::string_view> roles) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
  }
  [[nodiscard]] std::optional<std::size_t> invoke() const {
    // The role has to fit before an action counts, because many objects offer a "click" that is no
    // button press. A push button with no action of these names is not invokable either.
    return role_in({"push button", "menu item", "link"}) ? action({"click", "press", "activate"}) : std::nullopt;
  }
  [[nodiscard]] std::optional<std::size_t> toggle() const {
    return role_in({"check box", "toggle button", "radio button"}) ? action({"click", "toggle"}) : std::nullopt;
  }
  [[nodiscard]] bool selects() const { return role_in({"page tab", "list item", "table cell"}); }
  [[nodiscard]] std::optional<std::size_t> expand() const {
    // This action name is specific enough to be accepted for any role. "press", by contrast, means
    // opening only on a combo box.
    if (auto i = action({"expand or contract"})) return i;
    return role == "combo box" ? action({"press"}) : std::nullopt;
  }
  // A cell of a tree's or table's row. A click on it selects the row; only
  // the row's expander opens it, which the cell's action does when asked
  // for by name.
  [[nodiscard]] bool row_cell() const { return role_in({"table cell", "tree item"}); }
};

Result<ClickActions> live_click_actions(Atspi& atspi, const AtspiObject& object) {
  auto role = atspi.role_name(object);
  if (!role) return std::unexpected(role.error());
  ClickActions out{std::move(*role), {}};
  // If the actions cannot be read the role is still returned with an empty list, so an object that
  // is selected through its parent keeps that pattern.
  if (auto actions = atspi.actions(object)) out.actions = std::move(*actions);
  return out;
}

// What the read that made the object saw, or asked now of an object no
// read listed the actions of.
Result<ClickActions> click_actions(Atspi& atspi, const AtspiObject& object) {
  // Uses the values stored with the object, which saves round trips but may be out of date;
  // do_click_pattern() allows for that by asking again after a failure.
  if (object.actions && !object.role.empty()) return ClickActions{object.role, *object.actions};
  return live_click_actions(atspi, object);
}


}  // namespace

// Builds a set of bits, one for each way the object can be clicked. A check box with a "toggle"
// action gives kToggle alone; an object with nothing suitable gives 0, which is not an error.
Result<std::uint8_t> X11Desktop::click_patterns(const ElementRef& element) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  auto found = click_actions(*state_->atspi, *object);
  if (!found) return std::unexpected(found.error());
  std::uint8_t p = 0;
  if (found->invoke()) p |= kInvoke;
  if (found->toggle()) p |= kToggle;
  if (found->selects()) p |= kSelectionItem;
  // A row cell does not advertise its expander, so a general click selects the row and does not
  // open it. do_click_pattern() still accepts kExpandCollapse for such a cell.
  if (found->expand() && !found->row_cell()) p |= kExpandCollapse;
  return p;
}

Result<void> X11Desktop::do_click_pattern(const ElementRef& element, Pattern pattern) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  // Selection is done by the parent container and needs no action index, so it is settled before
  // any action is looked up.
  if (pattern == kSelectionItem) return state_->atspi->select_in_parent(*object);
  auto found = click_actions(*state_->atspi, *object);
  if (!found) return std::unexpected(found.error());
  const auto pick = [pattern](const ClickActions& a) {
    // Any pattern other than these two ends up as expand; selection has already been handled.
    return pattern == kInvoke ? a.invoke() : pattern == kToggle ? a.toggle() : a.expand();
  };
  const auto index = pick(*found);
  if (!index) return fail("the element offers no such pattern");
  auto done = state_->atspi->do_action(*object, *index);
  // Without a stored list the actions were asked for just now, and a second look would bring the
  // same.
  if (done || !object->actions) return done;
  // The actions may have changed since the read: asked again, a different
  // index is tried once.
  auto fresh = live_click_actions(*state_->atspi, *object);
  const auto again = fresh ? pick(*fresh) : std::nullopt;
  // The same index would only repeat the failed action, so the first error is returned, as it is
  // when the fresh list has no fitting action or could not be read.
  if (!again || *again == *index) return done;
  return state_->atspi->do_action(*object, *again);
}

// Every accessible object of the window's application.
static Result<std::vector<Atspi::Found>> application_objects(X11Desktop& desktop, Atspi& atspi, WindowId window,
                                                             bool names = false) {
  // Objects are found by process, not by window, so an application with several windows returns
  // the elements of all of them.
  const auto pid = desktop.window_pid(window);
  if (!pid) return fail("the window's process is unknown, so its accessible objects cannot be found");
  auto apps = atspi.applications();
  if (!apps) return std::unexpected(apps.error());
  std::vector<Atspi::Found> out;
  for (const auto& app : *apps) {
    if (app.pid != pid) continue;
    auto found = atspi.descendants(app.bus_name, kElementLimit, names);
    // A single failing bus name fails the whole call, so that a caller does not take a partial
    // list for a complete one.
    if (!found) return std::unexpected(found.error());
    for (auto& f : *found) out.push_back(std::move(f));
  }
  if (out.empty()) return fail("the window's application exposes no accessible objects (is accessibility on?)");
  return out;
}

Result<std::vector<ActionElement>> X11Desktop::window_elements(WindowId window) {
  auto found = application_objects(*this, *state_->atspi, window, true);
  if (!found) return std::unexpected(found.error());
  std::vector<ActionElement> out;
  for (auto& f : *found) {
    // Keeps the objects flagged as acting. This is the caller that asks for names; the search for
    // the text field leaves them out and so reads less.
    if (f.acts) out.push_back({std::move(f.object), std::move(f.name)});
  }
  return out;
}

Result<std::optional<ElementRef>> X11Desktop::focused_editable(WindowId window) {
  auto found = application_objects(*this, *state_->atspi, window);
  if (!found) return std::unexpected(found.error());
  // An inactive window's focus widget loses the focused state: then the
  // one editable object of the application is the one meant; with several
  // none is.
  const Atspi::Found* only = nullptr;
  std::size_t editable = 0;
  for (auto& f : *found) {
    if (!f.editable) continue;
    // A focused editable object ends the search at once, whatever came before it. The three
    // results are thus the focused one, the only one, or none when there are several or no
    // editable objects.
    if (f.focused) return std::optional<ElementRef>(std::move(f.object));
    only = &f;
    ++editable;
  }
  if (editable == 1) return std::optional<ElementRef>(only->object);
  return std::optional<ElementRef>();
}

Result<void> X11Desktop::insert_text_at_caret(const ElementRef& element, std::string_view text) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->insert_at_caret(*object, text);
}

// Compares the bus name and the path, which together identify an accessible object, because two
// reads create separate instances of the same one. Elements of another kind are never equal, not
// even to themselves.
bool X11Desktop::same_element(const ElementRef& a, const ElementRef& b) {
  const auto* x = atspi_object(a);
  const auto* y = atspi_object(b);
  return x && y && x->bus_name == y->bus_name && x->object_path == y->object_path;
}

Result<std::int32_t> X11Desktop::caret_offset(const ElementRef& element) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->caret_offset(*object);
}

Result<void> X11Desktop::set_caret_offset(const ElementRef& element, std::int32_t offset) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->set_caret_offset(*object, offset);
}

std::optional<double> X11Desktop::display_scale_factor() {
  if (state_->unreachable) return std::nullopt;
  // RESOURCE_MANAGER holds the root's resources, one "name:\tvalue" a line.
  const auto resources = state_->text_property(state_->root, XCB_ATOM_RESOURCE_MANAGER);
  if (!resources) return std::nullopt;
  std::string_view rest = *resources;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto colon = line.find(':');
    // The name must match in full once blanks are trimmed. Lines without a colon are skipped, and
    // the first "Xft.dpi" line decides.
    if (colon == std::string_view::npos || velmoran::text::trim(line.substr(0, colon)) != "Xft.dpi") continue;
    const auto text = velmoran::text::trim(line.substr(colon + 1));
    double dpi = 0;
    const auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), dpi);
    // Zero, negative and non-finite values would make a senseless factor, so they count as no
    // setting at all. The search does not go on to a later line.
    if (ec != std::errc() || !(dpi > 0) || !std::isfinite(dpi)) return std::nullopt;
    // 96 dots per inch is the scale 1.0, so "Xft.dpi:\t144" gives 1.5.
    return dpi / 96.0;
  }
  return std::nullopt;
}

Result<void> X11Desktop::set_window_mapped(WindowId window, bool mapped) {
  if (state_->unreachable) return fail(*state_->unreachable);
  auto* c = state_->connection;
  const auto xid = static_cast<xcb_window_t>(window);
  const auto cookie = mapped ? xcb_map_window_checked(c, xid) : xcb_unmap_window_checked(c, xid);
  // The check waits for the server's answer: the window's state has
  // changed once it returns.
  if (auto* error = xcb_request_check(c, cookie)) return fail(x_error(mapped ? "MapWindow" : "UnmapWindow", error));
  return {};
}

Result<std::optional<std::string>> X11Desktop::element_attribute(const ElementRef& element, std::string_view name) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->attribute(*object, name);
}

}  // namespace quv::desktop::x11

namespace quv::desktop::x11 {

Result<std::string> X11Desktop::element_text(const ElementRef& element) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->text(*object);
}

std::pair<std::optional<bool>, Result<std::string>> X11Desktop::element_enabled_and_text(const ElementRef& element) {
  const auto* object = atspi_object(element);
  if (!object) return {std::nullopt, fail("the element is not an AT-SPI object")};
  // One call for both values, so a caller that needs the two does not have to make separate
  // requests.
  return state_->atspi->enabled_and_text(*object);
}

Result<void> X11Desktop::set_element_text(const ElementRef& element, std::string_view text) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->set_text(*object, text);
}

Result<std::optional<std::string>> X11Desktop::set_element_text_read_back(const ElementRef& element,
                                                                          std::string_view text) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->set_text_read_back(*object, text);
}

Result<void> X11Desktop::scroll_element(const ElementRef& element, bool horizontal, std::int32_t steps, bool page) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->scroll(*object, horizontal, steps, page);
}

Result<void> X11Desktop::scroll_element_into_view(const ElementRef& element) {
  const auto* object = atspi_object(element);
  if (!object) return fail("the element is not an AT-SPI object");
  auto scrolled = state_->atspi->scroll_to(*object);
  // On success this is all. Otherwise `scrolled` keeps the first error, which is what the caller
  // gets if the fallback below does not apply.
  if (scrolled) return scrolled;
  // Toolkits that cannot scroll a tree's cell bring the cell that takes the
  // focus into view, as a click on its row would.
  auto found = click_actions(*state_->atspi, *object);
  // Limited to row cells because taking the focus is a side effect that a caller asking only to
  // scroll would not expect of a button or a text field.
  if (!found || !found->row_cell()) return scrolled;
  return state_->atspi->grab_focus(*object);
}

// ---- frames and window-manager state ----

Result<WindowFrame> X11Desktop::window_frame(WindowId window) {
  if (state_->unreachable) return fail(*state_->unreachable);
  const auto xid = static_cast<xcb_window_t>(window);
  auto client = state_->client_area(xid);
  if (!client) return std::unexpected(client.error());
  const Rect v = state_->visible_rect(xid, *client);
  // Client and visible frame come from the same geometry reading, so their difference is the
  // border even if the window is being moved. The visible one is turned from edges into position
  // and size.
  return WindowFrame{*client, ScreenRect{v.left, v.top, v.right - v.left, v.bottom - v.top}};
}

Result<void> X11Desktop::apply_window_frame(WindowId window, const ScreenRect& outer) {
  if (state_->unreachable) return fail(*state_->unreachable);
  // X11 carries positions as signed and sizes as unsigned 16-bit numbers. Anything beyond would be
  // cut down to a quite different place or size, so it is refused here.
  if (outer.x < std::numeric_limits<std::int16_t>::min() || outer.x > std::numeric_limits<std::int16_t>::max() ||
      outer.y < std::numeric_limits<std::int16_t>::min() || outer.y > std::numeric_limits<std::int16_t>::max() ||
      outer.width < 1 || outer.height < 1 || outer.width > 0xFFFF || outer.height > 0xFFFF) {
    return fail("the frame is outside the X11 coordinate range");
  }
  const auto xid = static_cast<xcb_window_t>(window);
  // A negative position keeps its bit pattern: -10 becomes 0xFFFFFFF6, which the receiver reads
  // back as signed.
  const auto x = static_cast<std::uint32_t>(outer.x);
  const auto y = static_cast<std::uint32_t>(outer.y);
  const auto w = static_cast<std::uint32_t>(outer.width);
  const auto h = static_cast<std::uint32_t>(outer.height);
  // A running window manager would intercept a direct configure request anyway, so it is asked by
  // message. Success then means that the message was sent, not that the window has its new place.
  if (state_->window_manager_running()) {
    // Static gravity: the position is the client's own; all four fields,
    // from a pager (source 2).
    constexpr std::uint32_t kAllFields = 0xFu << 8;
    constexpr std::uint32_t kPager = 2u << 12;
    return state_->send_to_window_manager(xid, state_->ewmh._NET_MOVERESIZE_WINDOW,
                                          {XCB_GRAVITY_STATIC | kAllFields | kPager, x, y, w, h});
  }
  // The values must stand in the order of the mask bits, x, y, width, height, because the request
  // carries no names for them.
  const std::uint32_t values[] = {x, y, w, h};
  auto* c = state_->connection;
  auto* error = xcb_request_check(
      c, xcb_configure_window_checked(c, xid,
                                      XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                          XCB_CONFIG_WINDOW_HEIGHT,
                                      values));
  if (error) return fail(plain_x_error(error));
  return {};
}

bool X11Desktop::is_maximized(WindowId window) {
  if (state_->unreachable || !state_->ewmh_ready) return false;
  xcb_ewmh_get_atoms_reply_t atoms;
  if (!xcb_ewmh_get_wm_state_reply(&state_->ewmh,
                                   xcb_ewmh_get_wm_state(&state_->ewmh, static_cast<xcb_window_t>(window)), &atoms,
                                   nullptr)) {
    return false;
  }
  const auto has = [&](xcb_atom_t a) { return std::find(atoms.atoms, atoms.atoms + atoms.atoms_len, a) != atoms.atoms + atoms.atoms_len; };
  // Both directions are needed: a window stretched to full height alone carries only the vertical
  // state and is not maximized. The atoms must be tested before the next line releases them.
  const bool both = has(state_->ewmh._NET_WM_STATE_MAXIMIZED_VERT) && has(state_->ewmh._NET_WM_STATE_MAXIMIZED_HORZ);
  xcb_ewmh_get_atoms_reply_wipe(&atoms);
  return both;
}

Result<void> X11Desktop::set_topmost(WindowId window, bool above) {
  if (state_->unreachable) return fail(*state_->unreachable);
  if (!state_->ewmh_ready) return fail("the display has no EWMH atoms");
  // The first word is the action, 1 to add and 0 to remove the state; the second is the state
  // itself, the third an unused second state, and the 2 says that a pager-like tool asks. The
  // window manager may ignore it.
  return state_->send_to_window_manager(static_cast<xcb_window_t>(window), state_->ewmh._NET_WM_STATE,
                                        {above ? 1u : 0u, state_->ewmh._NET_WM_STATE_ABOVE, 0, 2, 0});
}

void X11Desktop::flush_presentation() {
  if (state_->unreachable) return;
  auto* c = state_->connection;
  // The question does not matter, the answer does: a server handles one connection's requests in
  // order, so with this reply everything sent before on this connection has been processed. free()
  // accepts the null of a failed reply.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

std::optional<std::string> X11Desktop::process_image(std::uint32_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::optional<std::uint32_t> X11Desktop::process_session(std::uint32_t pid) { return process_login_session(pid); }

Result<ValueWrite> X11Desktop::write_element_value(const ElementRef& element, std::string_view value) {
  const auto* object = dynamic_cast<const AtspiObject*>(element.get());
  if (!object) return fail("the element is not an AT-SPI object");
  return state_->atspi->write_value(*object, value);
}

std::optional<bool> X11Desktop::element_enabled(const ElementRef& element) {
  const auto* object = dynamic_cast<const AtspiObject*>(element.get());
  if (!object) return std::nullopt;
  return state_->atspi->enabled(*object);
}

// Tells "did not answer in time" apart from other failures. It is recorded by bus name, so one
// slow object marks every element of the same application.
bool X11Desktop::element_unanswered(const ElementRef& element) {
  const auto* object = dynamic_cast<const AtspiObject*>(element.get());
  return object && state_->atspi->unanswered(object->bus_name);
}

bool X11Desktop::window_unanswered(WindowId window) {
  if (!state_->atspi->any_unanswered()) return false;
  const auto pid = window_pid(window);
  if (!pid) return false;
  // The registry and the bus answer for the application, stopped or not.
  auto apps = state_->atspi->applications();
  // One unanswering bus name of the process is enough. A failed listing gives false, which means
  // "not known to hang" and not "answers".
  return apps && std::ranges::any_of(*apps, [&](const AtspiApplication& app) {
           return app.pid == pid && state_->atspi->unanswered(app.bus_name);
         });
}

std::optional<bool> X11Desktop::element_offscreen(const ElementRef& element) {
  const auto* object = dynamic_cast<const AtspiObject*>(element.get());
  if (!object) return std::nullopt;
  const auto showing = state_->atspi->showing(*object);
  if (!showing) return std::nullopt;
  // The negation is made only for a known state; an object that did not tell stays unknown and is
  // not reported as off screen.
  return !*showing;
}

Result<void> X11Desktop::focus_element(const ElementRef& element) {
  const auto* object = dynamic_cast<const AtspiObject*>(element.get());
  if (!object) return fail("the element is not an AT-SPI object");
  auto& atspi = *state_->atspi;
  const auto focused = atspi.focused(*object);
  // Leaves early when the focus is already there, which also spares the caret. An unknown state is
  // no obstacle by itself; only an application known not to answer stops the call below.
  if (focused.value_or(false)) return {};
  // An application that let the question run out of time would keep each
  // call below waiting as long again.
  if (!focused && atspi.unanswered(object->bus_name)) {
    return fail("Accessible.GetState failed: the application did not answer in time");
  }
  // GTK selects an entry's whole text when it takes the focus, and typing
  // would replace it: the caret goes back where it was.
  const auto caret = atspi.caret_offset(*object);
  // The caret has to be read before this line, because taking the focus may already move it.
  if (auto grabbed = atspi.grab_focus(*object); !grabbed) return grabbed;
  // An object without a caret has nothing to restore. A failure here is dropped, as the focus that
  // was asked for has been given.
  if (caret) (void)atspi.set_caret_offset(*object, *caret);
  return {};
}

std::optional<bool> X11Desktop::element_has_focus(const ElementRef& element) {
  const auto* object = dynamic_cast<const AtspiObject*>(element.get());
  if (!object) return std::nullopt;
  return state_->atspi->focused(*object);
}

// None, as opposed to an error, stands for no active window, an unknown process or no focused
// object. Only a failure to list the applications is an error.
Result<std::optional<FocusedElement>> X11Desktop::focused_element() {
  const auto front = foreground_window();
  if (!front) return std::optional<FocusedElement>();
  const auto pid = window_pid(*front);
  if (!pid) return std::optional<FocusedElement>();
  auto apps = state_->atspi->applications();
  if (!apps) return std::unexpected(apps.error());
  for (const auto& app : *apps) {
    if (app.pid != pid) continue;
    auto found = state_->atspi->descendants(app.bus_name, 20000);
    // Unlike application_objects(), an application that fails is skipped, since a second one of
    // the same process may hold the focus.
    if (!found) continue;
    for (const auto& f : *found) {
      if (!f.focused) continue;
      auto read = state_->atspi->read({f.object});
      // The object may have vanished since the list was made; the search then goes on to the next
      // one marked as focused.
      if (!read.front()) continue;
      FocusedElement out{std::move(read.front()->props), "", std::nullopt};
      // Set only for objects that have a value, so an empty field means "has no value" and false
      // means "can be written".
      if (out.props.patterns & kValue) out.value_read_only = !f.editable;
      return std::optional<FocusedElement>(std::move(out));
    }
  }
  return std::optional<FocusedElement>();
}

}  // namespace quv::desktop::x11
