#pragma once

// Whether this process can own an interactive desktop. On Linux the
// desktop is an X display: DISPLAY must name one and an X server must
// accept a connection on it. The desktop port replaces this probe with its
// own once it exists.

#include <optional>
#include <string>
#include <string_view>

namespace quv::engine {

// Why the process has no interactive desktop, or none.
std::optional<std::string> desktop_unavailable_reason();

// The same for a DISPLAY value: "[host]:display[.screen]", a local or
// "unix" host meaning the server's Unix socket, any other host TCP port
// 6000 + display.
std::optional<std::string> x_display_unreachable_reason(std::string_view display);

}  // namespace quv::engine
