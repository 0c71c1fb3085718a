#pragma once

// The one error of the VNC client. Its text is what the command prints (and
// logs after a failed click or typing).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quv::vnc {

struct VncError {
  enum class Kind {
    io,                    // the message as it stands
    protocol,              // "VNC protocol error: <message>"
    unsupported_security,  // "the VNC server offers security types [..]; <message>"
    refused,               // "the VNC server refused the connection: <message>"
  };
  Kind kind = Kind::io;
  std::string message;
  std::vector<std::uint8_t> offered;  // unsupported_security only, in the server's order

  static VncError io(std::string message) { return {Kind::io, std::move(message), {}}; }
  // A socket or system error: "VNC connection failed: <the system's text>".
  static VncError system(int err);
  static VncError connection(std::string_view cause);
  static VncError protocol(std::string message) { return {Kind::protocol, std::move(message), {}}; }
  static VncError refused(std::string reason) { return {Kind::refused, std::move(reason), {}}; }
  static VncError unsupported_security(std::vector<std::uint8_t> offered, std::string hint) {
    return {Kind::unsupported_security, std::move(hint), std::move(offered)};
  }

  [[nodiscard]] std::string text() const;
};

template <class T>
using VncResult = std::expected<T, VncError>;

inline std::unexpected<VncError> failed(VncError error) { return std::unexpected(std::move(error)); }

}  // namespace quv::vnc
