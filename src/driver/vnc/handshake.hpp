#pragma once

// The RFB client up to a usable connection: version, security type and its
// login, the server's verdict, the init messages, and the one pixel format
// and two encodings the screen capture relies on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "driver/vnc/error.hpp"
#include "driver/vnc/secret.hpp"
#include "driver/vnc/stream.hpp"

namespace quv::vnc {

// From QUV_VNC_USER and QUV_VNC_PASSWORD. A user counts only when it is not
// empty; a password counts whenever it is there, empty or not.
struct VncCredentials {
  std::optional<Secret> user;
  std::optional<Secret> password;

  [[nodiscard]] bool has_user() const { return user && !user->empty(); }
  [[nodiscard]] bool has_password() const { return password.has_value(); }
};

struct VncConnection {
  RfbStream stream;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::chrono::seconds screenshot_limit{30};
};

// Screens larger than this on a side are refused before anything is
// allocated for them.
inline constexpr std::uint32_t kMaxScreenSide = 16384;
// The Protocol error for a screen of that size, or none.
std::optional<VncError> oversized_screen(std::uint32_t width, std::uint32_t height);

// Takes the connected stream; on failure it is closed before the error
// returns.
VncResult<VncConnection> rfb_handshake(RfbStream stream, const VncCredentials& credentials);

// None (1), VNC password (2) or Apple Remote Desktop (30), by what is
// offered and what credentials are set; otherwise the error that says which
// variables to set.
VncResult<std::uint8_t> choose_security_type(std::span<const std::uint8_t> offered, const VncCredentials& credentials);

// The minor version the client answers a 12-byte ProtocolVersion with (3, 7
// or 8), or the "not a VNC server" error.
VncResult<int> negotiate_version(std::string_view server_version);

}  // namespace quv::vnc
