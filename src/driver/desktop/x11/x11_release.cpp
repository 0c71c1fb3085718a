#include "driver/desktop/x11/x11_release.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quv::desktop::x11 {

namespace {

constexpr std::size_t kScriptBytes = 64 * 1024;
constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Two scripts: the live one, and the one being written. The signal path
// reads only the published one.
std::array<std::array<std::uint8_t, kScriptBytes>, 2> g_scripts{};
std::array<std::atomic<std::size_t>, 2> g_sizes{};
std::atomic<int> g_published{0};
std::atomic<int> g_fd{-1};
std::array<struct sigaction, 32> g_previous{};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Asks for a reply and waits for it: the server drops what a client left
// unread when it sees the client gone, so the process must not end before
// the server has taken the script in. Only calls safe in a signal handler.
void wait_for_server(int fd) {
  // GetInputFocus: opcode 43, one 4-byte unit, in the connection's byte order.
  std::uint8_t request[4] = {XCB_GET_INPUT_FOCUS, 0, 0, 0};
  const std::uint16_t units = 1;
  std::memcpy(request + 2, &units, sizeof units);
  if (!write_all(fd, request, sizeof request)) return;
  std::uint8_t packet[32];
  for (int packets = 0; packets < 1024; ++packets) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0) return;
    std::size_t got = 0;
    while (got < sizeof packet) {
      const ssize_t n = ::read(fd, packet + got, sizeof packet - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (packet[0] == 1) return;  // the reply: everything before it was handled
  }
}

void on_fatal(int signal) {
  run_emergency_release();
  ::sigaction(signal, &g_previous[static_cast<std::size_t>(signal)], nullptr);
  ::raise(signal);
}

template <class T>
void put(std::uint8_t* out, std::size_t& at, const T& value) {
  std::memcpy(out + at, &value, sizeof value);
  at += sizeof value;
}

}  // namespace

void install_emergency_release(const std::string& display) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Kept open and idle for the process's life: only the fatal path
    // writes to it, so no request of xcb's can be cut in half.
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return;
    }
    g_fd = xcb_get_file_descriptor(connection);
    for (const int signal : kFatalSignals) {
      struct sigaction action {};
      action.sa_handler = on_fatal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_NODEFER;
      ::sigaction(signal, &action, &g_previous[static_cast<std::size_t>(signal)]);
    }
    std::atexit(run_emergency_release);
  });
}

void set_emergency_release(std::uint8_t xtest_opcode, std::span<const std::uint8_t> keys,
                           std::span<const std::uint8_t> buttons, std::span<const std::uint8_t> mapped_codes,
                           std::uint8_t keysyms_per_code) {
  const int next = 1 - g_published.load();
  auto* out = g_scripts[static_cast<std::size_t>(next)].data();
  std::size_t at = 0;
  auto release = [&](std::uint8_t type, std::uint8_t detail) {
    if (at + sizeof(xcb_test_fake_input_request_t) > kScriptBytes) return;
    xcb_test_fake_input_request_t request{};
    request.major_opcode = xtest_opcode;
    request.minor_opcode = XCB_TEST_FAKE_INPUT;
    request.length = sizeof request / 4;
    request.type = type;
    request.detail = detail;
    put(out, at, request);
  };
  for (const auto code : keys) release(XCB_KEY_RELEASE, code);
  for (const auto button : buttons) release(XCB_BUTTON_RELEASE, button);
  for (const auto code : mapped_codes) {
    const std::size_t bytes = sizeof(xcb_change_keyboard_mapping_request_t) + 4u * keysyms_per_code;
    if (at + bytes > kScriptBytes) break;
    xcb_change_keyboard_mapping_request_t request{};
    request.major_opcode = XCB_CHANGE_KEYBOARD_MAPPING;
    request.keycode_count = 1;
    request.length = static_cast<std::uint16_t>(bytes / 4);
    request.first_keycode = code;
    request.keysyms_per_keycode = keysyms_per_code;
    put(out, at, request);
    for (std::uint8_t i = 0; i < keysyms_per_code; ++i) put(out, at, std::uint32_t{0});
  }
  g_sizes[static_cast<std::size_t>(next)] = at;
  g_published = next;
}

void run_emergency_release() {
  const int fd = g_fd.load();
  if (fd < 0) return;
  const auto script = static_cast<std::size_t>(g_published.load());
  const std::size_t size = g_sizes[script].load();
  if (size == 0) return;
  if (write_all(fd, g_scripts[script].data(), size)) wait_for_server(fd);
}

}  // namespace quv::desktop::x11
