/*
 * Drives a wlroots screen over two channels. Windows are found by asking sway's IPC socket for its
 * tree anew at each question, so ids, titles and rectangles are not cached. Input and pictures go
 * over one Wayland connection, held in State with its globals, the output size and the current
 * keymap. connect returns an object even when it fails, with the reason in State::error, which
 * callers see through unreachable. attach_input gives out a WaylandInput that works on the same
 * State, and copy_screen runs one screencopy exchange from request to pixels.
 */
#include "driver/desktop/wayland/wayland_desktop.hpp"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "driver/desktop/processes.hpp"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-screencopy-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"

namespace quv::desktop::wayland {

namespace bj = boost::json;
using velmoran::fail;

namespace {

constexpr std::uint32_t kIpcRunCommand = 0;
constexpr std::uint32_t kIpcGetTree = 4;
// Keycodes 9 and up carry the keysyms sent so far; xkb keycodes end at 255.
constexpr std::size_t kMaxKeys = 247;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One exchange with sway's IPC socket.
velmoran::Result<bj::value> sway_ipc(std::uint32_t type, std::string_view payload) {
  // Each call opens a connection of its own and sends one request, so calls share no state and
  // need no mutex.
  const auto path = env_value("SWAYSOCK");
  if (!path) return fail("SWAYSOCK is not set: the private screen's windows cannot be listed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Keeps room for the terminating zero, which the zeroed address supplies: a path as long as
  // sun_path is refused.
  if (path->size() >= sizeof address.sun_path) return fail("the sway socket's path is too long");
  std::memcpy(address.sun_path, path->data(), path->size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("sway ipc: ") + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  // Bounds each recv at 5 s; a sway that stops answering then shows up as an answer that ended
  // early.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::string("sway ipc: ") + std::strerror(errno));
  }
  // The header is 14 bytes: the 6-byte magic, then the payload length and the message type as
  // 32-bit numbers in the machine's own byte order. A request for the tree carries length 0 and
  // type 4.
  std::string message = "i3-ipc";
  const auto size = static_cast<std::uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&size), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message.append(payload);
  for (std::size_t sent = 0; sent < message.size();) {
    const auto n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail(std::string("sway ipc: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  auto read_exactly = [&](std::size_t count) -> velmoran::Result<std::string> {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const auto n = ::recv(fd, out.data() + got, count - got, 0);
      if (n <= 0) return fail("sway ipc: the answer ended early");
      got += static_cast<std::size_t>(n);
    }
    return out;
  };
  auto head = read_exactly(14);
  if (!head) return std::unexpected(head.error());
  std::uint32_t length = 0;
  // The answer's header has the same layout, so the length sits at offset 6. It is checked against
  // 64 MiB before a buffer of that size is made.
  std::memcpy(&length, head->data() + 6, 4);
  if (length > (64u << 20)) return fail("sway ipc: the answer is too large");
  auto body = read_exactly(length);
  if (!body) return std::unexpected(body.error());
  boost::system::error_code ec;
  auto value = bj::parse(*body, ec);
  if (ec) return fail("sway ipc: the answer is not JSON");
  return value;
}

struct SwayWindow {
  WindowId id = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> title;
  std::optional<std::string> app_id;
  Rect rect;
  bool focused = false;
  bool visible = true;
};

std::int32_t int_of(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_number() ? static_cast<std::int32_t>(v->to_number<double>()) : 0;
}

// Walks the tree depth first and appends each application window. A window is a node without
// children that has a numeric pid and the type con or floating_con. The test for children keeps
// out split containers, the one for the type keeps out outputs and empty workspaces. The order in
// out is the tree's, with a container's tiled nodes before its floating ones.
void collect(const bj::value& node, std::vector<SwayWindow>& out) {
  const auto* o = node.if_object();
  if (!o) return;
  bool leaf = true;
  for (const auto* key : {"nodes", "floating_nodes"}) {
    if (const auto* children = o->if_contains(key); children && children->is_array()) {
      for (const auto& child : children->as_array()) {
        leaf = false;
        collect(child, out);
      }
    }
  }
  const auto* pid = o->if_contains("pid");
  const auto* type = o->if_contains("type");
  if (!leaf || !pid || !pid->is_number() || !type || !type->is_string()) return;
  if (type->as_string() != "con" && type->as_string() != "floating_con") return;
  SwayWindow w;
  w.id = static_cast<WindowId>(int_of(*o, "id"));
  w.pid = static_cast<std::uint32_t>(pid->to_number<double>());
  if (const auto* name = o->if_contains("name"); name && name->is_string()) w.title = std::string(name->as_string());
  if (const auto* app = o->if_contains("app_id"); app && app->is_string()) w.app_id = std::string(app->as_string());
  if (const auto* rect = o->if_contains("rect"); rect && rect->is_object()) {
    const auto& r = rect->as_object();
    const auto x = int_of(r, "x"), y = int_of(r, "y");
    // Sway gives position and size while Rect holds edges: x 100 and width 800 become left 100 and
    // right 900.
    w.rect = Rect{x, y, x + int_of(r, "width"), y + int_of(r, "height")};
  }
  if (const auto* f = o->if_contains("focused"); f && f->is_bool()) w.focused = f->as_bool();
  if (const auto* v = o->if_contains("visible"); v && v->is_bool()) w.visible = v->as_bool();
  out.push_back(std::move(w));
}

// An IPC failure gives an empty list, so callers cannot tell it from a screen without windows.
std::vector<SwayWindow> sway_windows() {
  std::vector<SwayWindow> out;
  if (auto tree = sway_ipc(kIpcGetTree, "")) collect(*tree, out);
  return out;
}

std::optional<SwayWindow> sway_window(WindowId id) {
  for (auto& w : sway_windows()) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

// Tells whether a keysym is a modifier and sets mask to its bit in the xkb modifier state; on
// false mask is left alone. Left and right variants share a bit, and Meta counts as Alt.
bool modifier_keysym(xkb_keysym_t keysym, std::uint32_t& mask) {
  switch (keysym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R: mask = 1u << 0; return true;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R: mask = 1u << 2; return true;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R: mask = 1u << 3; return true;
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R: mask = 1u << 6; return true;
    default: return false;
  }
}

std::string_view modifier_name(std::uint32_t mask) {
  switch (mask) {
    case 1u << 0: return "Shift";
    case 1u << 2: return "Control";
    case 1u << 3: return "Mod1";
    default: return "Mod4";
  }
}

// A keymap with one key per keysym, each on a level of its own.
std::string keymap_text(const std::vector<xkb_keysym_t>& keysyms) {
  // The keysym at index i gets key <Ki> and keycode i + 9, so the first has 9 and a full list of
  // 247 ends at 255. As a key has a single level, a capital A is typed without Shift being held.
  std::string codes, symbols, modifiers;
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    char name[64];
    if (xkb_keysym_get_name(keysyms[i], name, sizeof name) < 0) std::snprintf(name, sizeof name, "0x%x", keysyms[i]);
    codes += fmt::format("<K{}> = {};\n", i, i + 9);
    symbols += fmt::format("key <K{}> {{[ {} ]}};\n", i, name);
    std::uint32_t mask = 0;
    // Without a modifier_map entry, Shift or Control would be a plain key to the apps that read
    // this keymap.
    if (modifier_keysym(keysyms[i], mask)) modifiers += fmt::format("modifier_map {} {{ <K{}> }};\n", modifier_name(mask), i);
  }
  return fmt::format(
      "xkb_keymap {{\nxkb_keycodes \"quv\" {{\nminimum = 8;\nmaximum = 255;\n{}}};\n"
      "xkb_types \"quv\" {{ include \"complete\" }};\nxkb_compatibility \"quv\" {{ include \"complete\" }};\n"
      "xkb_symbols \"quv\" {{\n{}{}}};\n}};\n",
      codes, symbols, modifiers);
}

}  // namespace

bool wayland_selected() {
  const char* enabled = std::getenv("QUV_DRIVER_RS_ENABLE_WAYLAND");
  return enabled != nullptr && std::string_view(enabled) == "1" && env_value("WAYLAND_DISPLAY").has_value();
}

// Tries a real connection and drops it at once; nullopt means it worked. Whether the compositor
// has the needed protocols is found out later, in connect.
std::optional<std::string> wayland_unavailable_reason() {
  const auto name = env_value("WAYLAND_DISPLAY");
  if (!name) return std::string("WAYLAND_DISPLAY is not set");
  wl_display* display = wl_display_connect(name->c_str());
  if (!display) return fmt::format("the Wayland display {} cannot be reached: {}", *name, std::strerror(errno));
  wl_display_disconnect(display);
  return std::nullopt;
}

// The connection and what hangs on it, owned by WaylandDesktop and borrowed by WaylandInput. The
// methods here take no lock: the caller holds the mutex, except in connect, where nothing else can
// reach the object yet.
struct WaylandDesktop::State {
  std::mutex mutex;  // over everything below: one request at a time
  // Set in connect and not changed afterwards, so it can be read without the mutex.
  std::optional<std::string> error;
  std::string display_name;  // WAYLAND_DISPLAY when it connected
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  wl_output* output = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  std::uint32_t screencopy_version = 0;
  zwlr_virtual_pointer_manager_v1* pointer_manager = nullptr;
  std::uint32_t pointer_manager_version = 0;
  zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<xkb_keysym_t> keysyms;  // the keymap the keyboard has now
  bool keymap_sent = false;
  std::uint32_t modifiers = 0;
  // Keyed by keysym, so letting go of Shift_L keeps the Shift bit while Shift_R is still down.
  std::map<xkb_keysym_t, int> held_modifiers;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_at;

  // The virtual devices are destroyed before a roundtrip, so the compositor has handled their
  // removal when the connection closes. A State that failed to connect has nothing to undo.
  ~State() {
    if (!display) return;
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
  }

  bool roundtrip() { return wl_display_roundtrip(display) >= 0; }

  // The keyboard, with a keymap that has every keysym of `wanted`.
  bool keyboard_for(const std::vector<xkb_keysym_t>& wanted) {
    if (!keyboard) {
      if (!keyboard_manager || !seat) return false;
      keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager, seat);
    }
    // A call whose keysyms are all present returns without sending a keymap. New ones are
    // appended, so those already known keep their keycodes, and the whole keymap is sent again.
    bool changed = !keymap_sent;
    for (auto keysym : wanted) {
      if (std::ranges::find(keysyms, keysym) != keysyms.end()) continue;
      // At 247 keysyms the keycodes up to 255 are used up, so the list starts afresh, with this
      // keysym at keycode 9.
      if (keysyms.size() == kMaxKeys) keysyms.clear();
      keysyms.push_back(keysym);
      changed = true;
    }
    if (!changed) return true;
    const std::string text = keymap_text(keysyms);
    const int fd = ::memfd_create("quv-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // The size counts the terminating zero, because the receiver maps the keymap as a
    // zero-terminated string.
    const bool written = ::write(fd, text.c_str(), text.size() + 1) == static_cast<ssize_t>(text.size() + 1);
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                                static_cast<std::uint32_t>(text.size() + 1));
    ::close(fd);
    // A failed write leaves this false, so the next call sends the keymap even with no new keysym.
    keymap_sent = written;
    return written && roundtrip();
  }

  bool pointer_ready() {
    if (!pointer) {
      if (!pointer_manager) return false;
      pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager, seat);
    }
    return true;
  }

  // Sends one event; whether the display took it.
  bool send(const InputEvent& event) {
    const auto time = now_ms();
    switch (event.kind) {
      case InputEvent::Kind::motion: {
        if (!pointer_ready() || width <= 0 || height <= 0) return false;
        // Clamped into the output, whose size goes along with the point: on a 1920-wide output, x
        // 5000 is sent as 1919 of 1920.
        const auto x = static_cast<std::uint32_t>(std::clamp(event.x, 0, width - 1));
        const auto y = static_cast<std::uint32_t>(std::clamp(event.y, 0, height - 1));
        zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, static_cast<std::uint32_t>(width),
                                                static_cast<std::uint32_t>(height));
        zwlr_virtual_pointer_v1_frame(pointer);
        pointer_at = {event.x, event.y};
        return true;
      }
      case InputEvent::Kind::button: {
        if (!pointer_ready()) return false;
        // Buttons 4 to 7 are wheel steps in the X11 numbering: up, down, left and right. A step is
        // sent on the press and the release is accepted without an event, so a press and release
        // pair scrolls once.
        if (event.button >= 4 && event.button <= 7) {
          if (!event.down) return true;
          const std::uint32_t axis = event.button >= 6 ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
          const int sign = (event.button == 4 || event.button == 6) ? -1 : 1;
          zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
          // axis_discrete exists from version 2 on, and an older manager gets the distance alone.
          // One step is 15 units, negative for up and left.
          if (pointer_manager_version >= 2) {
            zwlr_virtual_pointer_v1_axis_discrete(pointer, time, axis, wl_fixed_from_int(15 * sign), sign);
          } else {
            zwlr_virtual_pointer_v1_axis(pointer, time, axis, wl_fixed_from_int(15 * sign));
          }
          zwlr_virtual_pointer_v1_frame(pointer);
          return true;
        }
        const std::uint32_t code = event.button == 1 ? BTN_LEFT : event.button == 2 ? BTN_MIDDLE : BTN_RIGHT;
        zwlr_virtual_pointer_v1_button(pointer, time, code,
                                       event.down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
        return true;
      }
      case InputEvent::Kind::key: {
        if (!keyboard_for({event.keysym})) return false;
        const auto index = static_cast<std::uint32_t>(std::ranges::find(keysyms, event.keysym) - keysyms.begin());
        // The protocol counts keycodes 8 lower than xkb does: index 0 is xkb keycode 9 and is sent
        // as 1.
        zwp_virtual_keyboard_v1_key(keyboard, time, index + 1,
                                    event.down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        std::uint32_t mask = 0;
        if (modifier_keysym(event.keysym, mask)) {
          if (event.down) {
            ++held_modifiers[event.keysym];
          } else {
            held_modifiers.erase(event.keysym);
          }
          // The mask is rebuilt from the keysyms still held and sent as the depressed modifiers:
          // with Shift_L and Control_L down it is 1 + 4 = 5.
          modifiers = 0;
          for (const auto& [keysym, count] : held_modifiers) {
            std::uint32_t bit = 0;
            if (count > 0 && modifier_keysym(keysym, bit)) modifiers |= bit;
          }
          zwp_virtual_keyboard_v1_modifiers(keyboard, modifiers, 0, 0, 0);
        }
        return true;
      }
    }
    return false;
  }
};

namespace {

using State = WaylandDesktop::State;

// Binds the globals needed here as the registry names them. Seat and output are the first ones
// announced, so with several outputs the screen is the first. Versions are capped at what the
// calls and listener tables here can handle.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto& s = *static_cast<State*>(data);
  const std::string_view which = interface;
  if (which == wl_shm_interface.name) {
    s.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == wl_seat_interface.name && !s.seat) {
    s.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == wl_output_interface.name && !s.output) {
    s.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
  } else if (which == zwlr_screencopy_manager_v1_interface.name) {
    s.screencopy_version = std::min(version, 3u);
    s.screencopy = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, s.screencopy_version));
  } else if (which == zwlr_virtual_pointer_manager_v1_interface.name) {
    s.pointer_manager_version = std::min(version, 2u);
    s.pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, s.pointer_manager_version));
  } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
    s.keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

// Needed although empty: libwayland aborts on an event whose listener entry is null.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistry{on_global, on_global_remove};

void on_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
                 const char*, std::int32_t) {}
// An output may list several modes; the current one gives the size that motions are scaled to and
// that monitors reports.
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
  auto& s = *static_cast<State*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    s.width = width;
    s.height = height;
  }
}
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, std::int32_t) {}

const wl_output_listener kOutput{on_geometry, on_mode, on_done, on_scale};

// One capture of the whole output.
struct Capture {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool have_buffer = false, buffer_done = false, ready = false, failed = false, y_invert = false;
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
               std::uint32_t stride) {
  auto& c = *static_cast<Capture*>(data);
  c.format = format;
  c.width = width;
  c.height = height;
  c.stride = stride;
  c.have_buffer = true;
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Capture*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<Capture*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Capture*>(data)->failed = true; }
void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { static_cast<Capture*>(data)->buffer_done = true; }

const zwlr_screencopy_frame_v1_listener kFrame{on_buffer, on_flags,  on_ready,      on_failed,
                                               on_damage, on_dmabuf, on_buffer_done};

// One input session on the shared State. It keeps a reference, so it must be gone before the
// WaylandDesktop that made it. pressed_ holds the keys and buttons that are still down, for the
// destructor to release.
class WaylandInput final : public InputAttachment {
 public:
  explicit WaylandInput(State& state) : state_(state) {}
  ~WaylandInput() override {
    // Whatever was left pressed is let go.
    std::lock_guard lock(state_.mutex);
    // Goes to State::send, as this class's own send would lock the mutex a second time.
    for (auto& event : pressed_) {
      event.down = false;
      state_.send(event);
    }
    (void)state_.roundtrip();
  }
  [[nodiscard]] bool confirms_reading() const override { return false; }
  std::size_t send(std::span<const InputEvent> events) override {
    std::lock_guard lock(state_.mutex);
    // The batch's keysyms are gathered first, so that a keymap change comes before the batch and
    // not between its keys, where an app could lose some while taking it in. If that fails,
    // nothing is sent.
    std::vector<xkb_keysym_t> keysyms;
    for (const auto& event : events) {
      if (event.kind == InputEvent::Kind::key) keysyms.push_back(event.keysym);
    }
    if (!keysyms.empty() && !state_.keyboard_for(keysyms)) return 0;
    std::size_t sent = 0;
    for (const auto& event : events) {
      if (!state_.send(event)) break;
      track(event);
      ++sent;
    }
    (void)state_.roundtrip();
    return sent;
  }
  // The roundtrip shows that the compositor handled the requests, not that an app read them, in
  // line with confirms_reading.
  bool wait_read(std::chrono::milliseconds) override {
    std::lock_guard lock(state_.mutex);
    return state_.roundtrip();
  }
  std::string diagnostics() override { return "the private screen's input is not confirmed by its apps"; }

 private:
  void track(const InputEvent& event) {
    // Motions and wheel steps hold nothing down, so they are not tracked. For the rest the old
    // entry goes first: a repeated press leaves one entry, a release none.
    if (event.kind == InputEvent::Kind::motion || (event.kind == InputEvent::Kind::button && event.button >= 4)) return;
    auto same = [&](const InputEvent& e) {
      return e.kind == event.kind && e.keysym == event.keysym && e.button == event.button;
    };
    std::erase_if(pressed_, same);
    if (event.down) pressed_.push_back(event);
  }

  State& state_;
  std::vector<InputEvent> pressed_;
};

}  // namespace

std::shared_ptr<WaylandDesktop> WaylandDesktop::connect() {
  auto state = std::make_unique<State>();
  const auto name = env_value("WAYLAND_DISPLAY");
  state->display = name ? wl_display_connect(name->c_str()) : nullptr;
  if (!state->display) {
    state->error = name ? fmt::format("the Wayland display {} cannot be reached: {}", *name, std::strerror(errno))
                        : std::string("WAYLAND_DISPLAY is not set");
    return std::shared_ptr<WaylandDesktop>(new WaylandDesktop(std::move(state)));
  }
  state->display_name = *name;
  state->registry = wl_display_get_registry(state->display);
  wl_registry_add_listener(state->registry, &kRegistry, state.get());
  // A compositor that has just started may add its output a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool listening = false;
  while (state->roundtrip()) {
    // The output's listener can be added once the registry has named the output, and its size then
    // takes one more roundtrip, hence the continue without a pause. The wait ends when there are a
    // size and a screen copy manager, or after 3 s.
    if (state->output && !listening) {
      wl_output_add_listener(state->output, &kOutput, state.get());
      listening = true;
      continue;
    }
    if ((state->width > 0 && state->screencopy) || std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(20000);
  }
  // The keyboard and a keymap of the common keys come first: a keyboard
  // made at the first key loses keys sent while its app takes it in.
  std::vector<xkb_keysym_t> common;
  // Keysyms 0x20 to 0x7e equal their ASCII codes. These 95 and the 17 below make 112, which leaves
  // 135 of the 247 keycodes for others.
  for (xkb_keysym_t c = 0x20; c <= 0x7e; ++c) common.push_back(c);
  for (xkb_keysym_t k : {XKB_KEY_Return, XKB_KEY_Tab, XKB_KEY_BackSpace, XKB_KEY_Escape, XKB_KEY_Delete, XKB_KEY_Home,
                         XKB_KEY_End, XKB_KEY_Left, XKB_KEY_Up, XKB_KEY_Right, XKB_KEY_Down, XKB_KEY_Page_Up,
                         XKB_KEY_Page_Down, XKB_KEY_Shift_L, XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Super_L}) {
    common.push_back(k);
  }
  (void)state->keyboard_for(common);
  // Missing input devices are no error here: pictures still work, and attach_input refuses on its
  // own.
  if (!state->screencopy || !state->shm || !state->output) {
    state->error = "the Wayland display offers no screen copy (a wlroots compositor such as sway does)";
  }
  return std::shared_ptr<WaylandDesktop>(new WaylandDesktop(std::move(state)));
}

WaylandDesktop::WaylandDesktop(std::unique_ptr<State> state) : state_(std::move(state)) {}
WaylandDesktop::~WaylandDesktop() = default;

std::optional<std::string> WaylandDesktop::unreachable() const { return state_->error; }

const DesktopWords& WaylandDesktop::words() const {
  // Linux's words; the input goes through the compositor's virtual devices.
  static const DesktopWords words = [] {
    DesktopWords w = x11_words();
    w.input_call = "wayland_desktop";
    return w;
  }();
  return words;
}

std::vector<WindowId> WaylandDesktop::top_level_windows() {
  std::vector<WindowId> out;
  auto windows = sway_windows();
  // The focused window first, as the top of a stacking order.
  std::ranges::stable_partition(windows, [](const SwayWindow& w) { return w.focused; });
  for (const auto& w : windows) out.push_back(w.id);
  return out;
}

bool WaylandDesktop::is_visible(WindowId window) {
  auto w = sway_window(window);
  return w && w->visible;
}

std::optional<std::uint32_t> WaylandDesktop::window_pid(WindowId window) {
  auto w = sway_window(window);
  return w ? w->pid : std::nullopt;
}

std::optional<std::string> WaylandDesktop::window_title(WindowId window) {
  auto w = sway_window(window);
  return w ? w->title : std::nullopt;
}

// Unlike the other window queries, an unknown id is a failure with a message and not an empty
// answer.
Result<Rect> WaylandDesktop::window_rect(WindowId window) {
  auto w = sway_window(window);
  if (!w) return fail(fmt::format("there is no window {} on the private screen", window));
  return w->rect;
}

std::optional<std::string> WaylandDesktop::class_name(WindowId window) {
  auto w = sway_window(window);
  return w ? w->app_id : std::nullopt;
}

std::optional<WindowId> WaylandDesktop::window_at(std::int32_t x, std::int32_t y) {
  for (const auto& w : sway_windows()) {
    // Right and bottom edges lie outside: a window from 0 to 800 contains x 799 but not 800.
    if (w.visible && x >= w.rect.left && x < w.rect.right && y >= w.rect.top && y < w.rect.bottom) return w.id;
  }
  return std::nullopt;
}

Result<std::unique_ptr<TreeReader>> WaylandDesktop::open_tree_reader() {
  return fail("the private screen has no accessibility tree: operate it by its pixels");
}

Result<void> WaylandDesktop::probe_accessibility() {
  return fail("the private screen has no accessibility tree: operate it by its pixels");
}

bool WaylandDesktop::synthetic_input_available() {
  std::lock_guard lock(state_->mutex);
  return state_->pointer_manager && state_->keyboard_manager && state_->seat;
}

// Copies that area of the screen, not the window's own surface, so whatever covers the window is
// in the picture. A failure passes on its step without the system's detail.
Result<BgraFrame> WaylandDesktop::render_window(WindowId, const ScreenRect& area) {
  auto frame = copy_screen(area);
  if (!frame) return fail(frame.error().step);
  return std::move(*frame);
}

std::vector<Rect> WaylandDesktop::monitors() {
  std::lock_guard lock(state_->mutex);
  if (state_->width <= 0) return {};
  return {Rect{0, 0, state_->width, state_->height}};
}

// Asks for a frame, waits for the buffer's parameters, has the compositor copy into shared memory
// of that size, and converts the wanted part to BGRA. The full output is copied and area is cut
// out afterwards. The mutex is held throughout, so input waits while a picture is taken.
std::expected<BgraFrame, ScreenCopyError> WaylandDesktop::copy_screen(const ScreenRect& area) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (s.error) return std::unexpected(ScreenCopyError{*s.error, std::nullopt});
  Capture capture;
  auto* frame = zwlr_screencopy_manager_v1_capture_output(s.screencopy, 0, s.output);
  struct Destroy {
    zwlr_screencopy_frame_v1* frame;
    ~Destroy() { zwlr_screencopy_frame_v1_destroy(frame); }
  } destroy{frame};
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrame, &capture);
  // Version 3 may describe several kinds of buffer and ends the list with buffer_done; before
  // that, the buffer event itself is the go-ahead.
  while (!capture.failed && !(capture.have_buffer && (s.screencopy_version < 3 || capture.buffer_done))) {
    if (wl_display_dispatch(s.display) < 0) return std::unexpected(ScreenCopyError{"the Wayland display closed", {}});
  }
  if (capture.failed) return std::unexpected(ScreenCopyError{"the compositor refused the screen copy", {}});
  // Stride is the compositor's row length in bytes and may exceed width times 4. At 1080 rows of
  // 7680 bytes this is 8294400.
  const std::size_t size = static_cast<std::size_t>(capture.stride) * capture.height;
  const int fd = ::memfd_create("quv-screen", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(ScreenCopyError{"no shared memory for the screen copy", std::string(std::strerror(errno))});
  }
  void* pixels = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    ::close(fd);
    return std::unexpected(ScreenCopyError{"no shared memory for the screen copy", std::string(std::strerror(errno))});
  }
  auto* pool = wl_shm_create_pool(s.shm, fd, static_cast<std::int32_t>(size));
  auto* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(capture.width),
                                           static_cast<std::int32_t>(capture.height),
                                           static_cast<std::int32_t>(capture.stride), capture.format);
  // Pool and descriptor can go already: the buffer and the mapping keep the memory alive.
  wl_shm_pool_destroy(pool);
  ::close(fd);
  zwlr_screencopy_frame_v1_copy(frame, buffer);
  while (!capture.ready && !capture.failed) {
    if (wl_display_dispatch(s.display) < 0) break;
  }
  std::expected<BgraFrame, ScreenCopyError> out =
      std::unexpected(ScreenCopyError{"the compositor did not copy the screen", std::nullopt});
  // These formats name channels from the high byte of a little-endian word. XRGB therefore lies in
  // memory as B, G, R, X and can be taken as it is, while XBGR lies as R, G, B, X and needs red
  // and blue exchanged.
  const bool swapped = capture.format == WL_SHM_FORMAT_XBGR8888 || capture.format == WL_SHM_FORMAT_ABGR8888;
  const bool known = swapped || capture.format == WL_SHM_FORMAT_XRGB8888 || capture.format == WL_SHM_FORMAT_ARGB8888;
  if (capture.ready && !known) {
    out = std::unexpected(ScreenCopyError{fmt::format("the screen copy came in format {:#x}", capture.format), {}});
  } else if (capture.ready) {
    // The area is cut to the picture, and right and bottom are held at or beyond left and top, so
    // an area outside gives an empty frame, not a negative size. On a 1920-wide picture, x 1800
    // with width 300 keeps 120 columns.
    const std::int32_t left = std::clamp(area.x, 0, static_cast<std::int32_t>(capture.width));
    const std::int32_t top = std::clamp(area.y, 0, static_cast<std::int32_t>(capture.height));
    const std::int32_t right = std::clamp(area.x + area.width, left, static_cast<std::int32_t>(capture.width));
    const std::int32_t bottom = std::clamp(area.y + area.height, top, static_cast<std::int32_t>(capture.height));
    BgraFrame copy;
    copy.width = static_cast<std::uint32_t>(right - left);
    copy.height = static_cast<std::uint32_t>(bottom - top);
    copy.pixels.resize(static_cast<std::size_t>(copy.width) * copy.height * 4);
    const auto* base = static_cast<const std::uint8_t*>(pixels);
    for (std::uint32_t row = 0; row < copy.height; ++row) {
      // An inverted frame has its last row first: with height 1080, screen row 0 is read from row
      // 1079.
      const std::uint32_t from = capture.y_invert ? capture.height - 1 - (static_cast<std::uint32_t>(top) + row)
                                                  : static_cast<std::uint32_t>(top) + row;
      const auto* src = base + static_cast<std::size_t>(from) * capture.stride + static_cast<std::size_t>(left) * 4;
      auto* dst = copy.pixels.data() + static_cast<std::size_t>(row) * copy.width * 4;
      for (std::uint32_t col = 0; col < copy.width; ++col) {
        dst[col * 4 + 0] = src[col * 4 + (swapped ? 2 : 0)];
        dst[col * 4 + 1] = src[col * 4 + 1];
        dst[col * 4 + 2] = src[col * 4 + (swapped ? 0 : 2)];
        // The X formats leave the fourth byte undefined, so the picture is made opaque.
        dst[col * 4 + 3] = 255;
      }
    }
    out = std::move(copy);
  }
  // Reached after success and failure alike, which is why the result was kept in out and not
  // returned earlier.
  wl_buffer_destroy(buffer);
  ::munmap(pixels, size);
  return out;
}

Result<ScreenRect> WaylandDesktop::primary_screen() {
  std::lock_guard lock(state_->mutex);
  if (state_->error) return fail(*state_->error);
  if (state_->width <= 0 || state_->height <= 0) return fail("the private screen's output has no size yet");
  return ScreenRect{0, 0, state_->width, state_->height};
}

Result<void> WaylandDesktop::probe_capture_device() {
  if (state_->error) return fail(*state_->error);
  return {};
}

std::optional<WindowId> WaylandDesktop::foreground_window() {
  for (const auto& w : sway_windows()) {
    if (w.focused) return w.id;
  }
  return std::nullopt;
}

// Does not report whether the request worked; activation_processed finds that out by asking the
// tree which window has the focus.
void WaylandDesktop::request_foreground(WindowId window) {
  (void)sway_ipc(kIpcRunCommand, fmt::format("[con_id={}] focus", window));
}

bool WaylandDesktop::activation_processed(WindowId window) { return foreground_window() == window; }

// The last position sent through this State, or nullopt before the first motion. The compositor is
// not asked, so movement by other means goes unseen.
std::optional<std::pair<std::int32_t, std::int32_t>> WaylandDesktop::pointer_position() {
  std::lock_guard lock(state_->mutex);
  return state_->pointer_at;
}

Result<std::unique_ptr<InputAttachment>> WaylandDesktop::attach_input(WindowId) {
  if (state_->error) return fail(*state_->error);
  // This call locks the mutex itself, so attach_input must not hold it here.
  if (!synthetic_input_available()) {
    return fail("the Wayland display offers no virtual pointer and keyboard (a wlroots compositor such as sway does)");
  }
  return std::unique_ptr<InputAttachment>(std::make_unique<WaylandInput>(*state_));
}

// The compositor tells no client which window input lands in, so a
// window-aimed action could not keep its promise.
std::optional<std::string> WaylandDesktop::window_input_refusal() {
  return "input aimed at a window (pid, window_id) is not available on this Wayland screen: pass target "
         "{kind: \"desktop\", display_id: \"primary\"} with x and y from your latest get_desktop_state picture";
}

InteractiveDesktopProbe WaylandDesktop::probe_interactive_desktop() {
  InteractiveDesktopProbe probe;
  probe.session_id = process_login_session(static_cast<std::uint32_t>(::getpid()));
  // One display is both the process's desktop and the one input goes to.
  if (state_->error) {
    probe.window_station_error = probe.thread_desktop_error = probe.input_desktop_error = *state_->error;
  } else {
    probe.window_station_ok = true;
    probe.thread_desktop_name = probe.input_desktop_name = "wayland:" + state_->display_name;
  }
  // Asked of sway's socket, so it can be filled in even when the Wayland connection failed.
  probe.foreground_window = foreground_window();
  return probe;
}

}  // namespace quv::desktop::wayland
