#include "driver/desktop/x11/x11_input.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "driver/desktop/x11/x11_release.hpp"
#include "driver/desktop/x11/xcb_reply.hpp"

namespace quv::desktop::x11 {

using velmoran::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kShiftL = 0xffe1;
constexpr auto kMappingPing = std::chrono::milliseconds(2000);
constexpr auto kDiagnosticPing = std::chrono::milliseconds(200);

}  // namespace

struct X11Input::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int screen_number = 0;
  xcb_ewmh_connection_t ewmh{};
  bool ewmh_ready = false;
  xcb_atom_t wm_protocols = XCB_ATOM_NONE;
  xcb_atom_t net_wm_ping = XCB_ATOM_NONE;
  std::uint8_t xtest_opcode = 0;
  xkb_context* xkb = nullptr;
  std::int32_t keyboard_device = -1;
  std::atomic<std::uint32_t> next_stamp = 1;
  // One delivery at a time.
  std::mutex delivery;

  ~State() {
    if (xkb) xkb_context_unref(xkb);
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    if (connection) xcb_disconnect(connection);
  }

  xcb_atom_t atom(const char* name) {
    auto reply = owned(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::optional<WindowId> active() {
    if (!ewmh_ready) return std::nullopt;
    xcb_window_t window = 0;
    if (!xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, screen_number), &window,
                                          nullptr) ||
        window == XCB_WINDOW_NONE) {
      return std::nullopt;
    }
    return window;
  }

  std::optional<xcb_window_t> focus() {
    auto reply = owned(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (!reply || reply->focus <= XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    return reply->focus;
  }

  bool answers_ping(xcb_window_t window) {
    auto reply = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, wm_protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / sizeof(xcb_atom_t);
    return std::find(atoms, atoms + n, net_wm_ping) != atoms + n;
  }

  // Sends a ping and waits for its answer on the root window.
  bool ping(xcb_window_t window, std::chrono::milliseconds limit) {
    const std::uint32_t stamp = next_stamp++;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = wm_protocols;
    message.data.data32[0] = net_wm_ping;
    message.data.data32[1] = stamp;
    message.data.data32[2] = window;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (auto* event = xcb_poll_for_event(connection)) {
        bool answered = false;
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
          answered = m->type == wm_protocols && m->data.data32[0] == net_wm_ping && m->data.data32[1] == stamp;
        }
        std::free(event);
        if (answered) return true;
      }
      if (xcb_connection_has_error(connection)) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }

  void listen_on_root(bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
  }
};

namespace {

struct KeyPosition {
  xcb_keycode_t code = 0;
  bool shifted = false;
};

class Attachment final : public InputAttachment {
 public:
  Attachment(X11Input::State& state, std::unique_lock<std::mutex> hold, xcb_window_t window)
      : state_(state), hold_(std::move(hold)), window_(window) {
    state_.listen_on_root(true);
    confirms_ = state_.answers_ping(window_);
    read_layout();
  }

  ~Attachment() override {
    release_all();
    state_.listen_on_root(false);
  }

  [[nodiscard]] bool confirms_reading() const override { return confirms_; }

  std::size_t send(std::span<const InputEvent> events) override {
    if (!map_missing(events)) return 0;
    auto* c = state_.connection;
    // Each event's requests, checked in order afterwards: what went
    // through before the first error counts as inserted.
    std::vector<std::vector<xcb_void_cookie_t>> cookies(events.size());
    auto fake = [&](std::size_t i, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
      cookies[i].push_back(xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, state_.root, x, y, 0));
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      switch (e.kind) {
        case InputEvent::Kind::key: {
          const KeyPosition at = position(e.keysym);
          if (at.code == 0) break;  // unreachable after map_missing; checked below
          const bool shift = at.shifted && !shift_held();
          if (e.down) {
            if (shift) fake(i, XCB_KEY_PRESS, shift_code_);
            fake(i, XCB_KEY_PRESS, at.code);
            if (shift) fake(i, XCB_KEY_RELEASE, shift_code_);
            pressed_keys_.insert(at.code);
          } else {
            fake(i, XCB_KEY_RELEASE, at.code);
            pressed_keys_.erase(at.code);
          }
          break;
        }
        case InputEvent::Kind::button:
          fake(i, e.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, e.button);
          if (e.down) {
            pressed_buttons_.insert(e.button);
          } else {
            pressed_buttons_.erase(e.button);
          }
          break;
        case InputEvent::Kind::motion:
          fake(i, XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(e.x), static_cast<std::int16_t>(e.y));
          break;
      }
      if (events[i].kind == InputEvent::Kind::key && cookies[i].empty()) {
        check_all(cookies, i);
        return i;
      }
    }
    release_script();
    return check_all(cookies, events.size());
  }

  bool wait_read(std::chrono::milliseconds limit) override { return confirms_ && state_.ping(window_, limit); }

  std::string diagnostics() override {
    const bool answered = state_.answers_ping(window_) && state_.ping(window_, kDiagnosticPing);
    return fmt::format("target client {} _NET_WM_PING within 200 ms; focus window 0x{:x}, active window 0x{:x}",
                       answered ? "answered" : "did not answer", state_.focus().value_or(0),
                       state_.active().value_or(0));
  }

 private:
  // Events before the first refused one; the rest are discarded.
  std::size_t check_all(std::vector<std::vector<xcb_void_cookie_t>>& cookies, std::size_t sent) {
    std::size_t inserted = sent;
    for (std::size_t i = 0; i < sent; ++i) {
      for (const auto cookie : cookies[i]) {
        if (auto* error = xcb_request_check(state_.connection, cookie)) {
          std::free(error);
          if (inserted == sent) inserted = i;
        }
      }
    }
    return inserted;
  }

  bool shift_held() const { return pressed_keys_.contains(shift_code_); }

  void read_layout() {
    auto* c = state_.connection;
    const auto* setup = xcb_get_setup(c);
    min_code_ = setup->min_keycode;
    max_code_ = setup->max_keycode;
    if (state_.xkb && state_.keyboard_device >= 0) {
      if (auto* keymap = xkb_x11_keymap_new_from_device(state_.xkb, c, state_.keyboard_device,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        // Plain keys first, then shifted ones: the first position wins.
        for (xkb_level_index_t level = 0; level < 2; ++level) {
          for (xkb_keycode_t code = min_code_; code <= max_code_; ++code) {
            if (xkb_keymap_num_levels_for_key(keymap, code, 0) <= level) continue;
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            for (int k = 0; k < n; ++k) {
              layout_.try_emplace(syms[k], KeyPosition{static_cast<xcb_keycode_t>(code), level == 1});
            }
          }
        }
        xkb_keymap_unref(keymap);
      }
    }
    if (auto it = layout_.find(kShiftL); it != layout_.end()) shift_code_ = it->second.code;
    // Keycodes without any keysym can carry characters off the layout.
    auto mapping = owned(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, min_code_, static_cast<std::uint8_t>(max_code_ - min_code_ + 1)), nullptr));
    if (!mapping) return;
    per_code_ = mapping->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    for (int code = min_code_; code <= max_code_; ++code) {
      const auto* row = syms + static_cast<std::size_t>(code - min_code_) * per_code_;
      if (std::all_of(row, row + per_code_, [](xcb_keysym_t s) { return s == 0; })) {
        spare_.push_back(static_cast<xcb_keycode_t>(code));
      }
    }
  }

  KeyPosition position(std::uint32_t keysym) const {
    if (auto it = temporary_.find(keysym); it != temporary_.end()) return {it->second, false};
    if (auto it = layout_.find(keysym); it != layout_.end()) return it->second;
    return {};
  }

  // Gives every keysym the layout lacks a spare keycode of its own, and
  // waits for the target to read the mapping change before its keys come.
  bool map_missing(std::span<const InputEvent> events) {
    std::vector<std::uint32_t> missing;
    for (const auto& e : events) {
      if (e.kind == InputEvent::Kind::key && position(e.keysym).code == 0 &&
          std::find(missing.begin(), missing.end(), e.keysym) == missing.end()) {
        missing.push_back(e.keysym);
      }
    }
    if (missing.empty()) return true;
    // Earlier chunks were read: their temporary keycodes can be reused.
    if (temporary_.size() + missing.size() > spare_.size()) unmap_temporary();
    if (missing.size() > spare_.size()) return false;
    auto* c = state_.connection;
    std::size_t next = 0;
    for (const auto keysym : missing) {
      while (std::any_of(temporary_.begin(), temporary_.end(),
                         [&](const auto& entry) { return entry.second == spare_[next]; })) {
        ++next;
      }
      const xcb_keycode_t code = spare_[next++];
      std::vector<xcb_keysym_t> row(per_code_, keysym);
      xcb_change_keyboard_mapping(c, 1, code, per_code_, row.data());
      temporary_.emplace(keysym, code);
    }
    release_script();
    return !confirms_ || state_.ping(window_, kMappingPing);
  }

  void unmap_temporary() {
    std::vector<xcb_keysym_t> empty(per_code_, 0);
    for (const auto& [keysym, code] : temporary_) {
      xcb_change_keyboard_mapping(state_.connection, 1, code, per_code_, empty.data());
    }
    temporary_.clear();
  }

  void release_all() {
    auto* c = state_.connection;
    for (const auto code : pressed_keys_) {
      xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, state_.root, 0, 0, 0);
    }
    for (const auto button : pressed_buttons_) {
      xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, state_.root, 0, 0, 0);
    }
    pressed_keys_.clear();
    pressed_buttons_.clear();
    unmap_temporary();
    release_script();
    owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: all of it reached the server
  }

  // What the fatal-signal path sends if the process dies now.
  void release_script() {
    std::vector<std::uint8_t> keys(pressed_keys_.begin(), pressed_keys_.end());
    std::vector<std::uint8_t> buttons(pressed_buttons_.begin(), pressed_buttons_.end());
    std::vector<std::uint8_t> codes;
    for (const auto& [keysym, code] : temporary_) codes.push_back(code);
    set_emergency_release(state_.xtest_opcode, keys, buttons, codes, per_code_);
  }

  X11Input::State& state_;
  std::unique_lock<std::mutex> hold_;
  xcb_window_t window_;
  bool confirms_ = false;
  std::map<std::uint32_t, KeyPosition> layout_;
  std::map<std::uint32_t, xcb_keycode_t> temporary_;
  std::vector<xcb_keycode_t> spare_;
  std::set<xcb_keycode_t> pressed_keys_;
  std::set<std::uint8_t> pressed_buttons_;
  xcb_keycode_t shift_code_ = 0;
  xcb_keycode_t min_code_ = 8;
  xcb_keycode_t max_code_ = 255;
  std::uint8_t per_code_ = 1;
};

}  // namespace

Result<std::unique_ptr<X11Input>> X11Input::connect(const std::string& display) {
  auto state = std::make_unique<State>();
  int screen = 0;
  state->connection = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(state->connection)) {
    return fail(fmt::format("cannot connect to X display {:?} for synthetic input", display));
  }
  auto* c = state->connection;
  state->screen_number = screen;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  state->root = it.data->root;
  const auto* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) {
    return fail("the X server offers no XTest extension: synthetic input is not possible on this display");
  }
  state->xtest_opcode = xtest->major_opcode;
  state->ewmh_ready = xcb_ewmh_init_atoms_replies(&state->ewmh, xcb_ewmh_init_atoms(c, &state->ewmh), nullptr);
  state->wm_protocols = state->atom("WM_PROTOCOLS");
  state->net_wm_ping = state->atom("_NET_WM_PING");
  if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    state->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    state->keyboard_device = xkb_x11_get_core_keyboard_device_id(c);
  }
  install_emergency_release(display);
  return std::unique_ptr<X11Input>(new X11Input(std::move(state)));
}

X11Input::X11Input(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Input::~X11Input() = default;

std::optional<WindowId> X11Input::active_window() {
  return state_->active();
}

void X11Input::activate(WindowId window) {
  if (!state_->ewmh_ready) return;
  // Source 2: a pager, which window managers obey without focus-stealing checks.
  xcb_ewmh_request_change_active_window(&state_->ewmh, state_->screen_number, static_cast<xcb_window_t>(window),
                                        XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME, XCB_WINDOW_NONE);
  xcb_flush(state_->connection);
}

void X11Input::raise(WindowId window) {
  if (!state_->ewmh_ready) return;
  xcb_ewmh_request_restack_window(&state_->ewmh, state_->screen_number, static_cast<xcb_window_t>(window),
                                  XCB_WINDOW_NONE, XCB_STACK_MODE_ABOVE);
  xcb_flush(state_->connection);
}

bool X11Input::focus_inside(WindowId window) {
  auto* c = state_->connection;
  auto focus = state_->focus();
  for (int hops = 0; focus && hops < 64; ++hops) {
    if (*focus == window) return true;
    auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, *focus), nullptr));
    if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == state_->root) return false;
    focus = tree->parent;
  }
  return false;
}

std::optional<WindowId> X11Input::transient_for(WindowId window) {
  auto* c = state_->connection;
  auto reply = owned(xcb_get_property_reply(
      c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window), XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  const auto owner = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  if (owner == XCB_WINDOW_NONE || owner == state_->root) return std::nullopt;
  return owner;
}

Result<std::unique_ptr<InputAttachment>> X11Input::attach(WindowId window) {
  std::unique_lock hold(state_->delivery);
  return std::unique_ptr<InputAttachment>(
      std::make_unique<Attachment>(*state_, std::move(hold), static_cast<xcb_window_t>(window)));
}

bool X11Input::ping(WindowId window, std::chrono::milliseconds limit) {
  return state_->answers_ping(static_cast<xcb_window_t>(window)) &&
         state_->ping(static_cast<xcb_window_t>(window), limit);
}

}  // namespace quv::desktop::x11
