#include "driver/vnc/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

namespace quv::vnc {

VncError VncError::system(int err) { return connection(std::generic_category().message(err)); }

VncError VncError::connection(std::string_view cause) { return io(fmt::format("VNC connection failed: {}", cause)); }

std::string VncError::text() const {
  switch (kind) {
    case Kind::io: return message;
    case Kind::protocol: return "VNC protocol error: " + message;
    case Kind::unsupported_security:
      return fmt::format("the VNC server offers security types [{}]; {}", fmt::join(offered, ", "), message);
    case Kind::refused: return "the VNC server refused the connection: " + message;
  }
  return message;
}

}  // namespace quv::vnc
