#pragma once

// What a pane's handlers name the root by: its context, the host message
// and where the root keeps each of its parts.

#include "protocol/server_message.hpp"
#include "ui/app.hpp"

namespace velmoran::desktop::app {
class Velmoran;
}  // namespace velmoran::desktop::app

namespace velmoran::desktop::shell {

using RootCx = ui::Context<app::Velmoran>;
using Msg = protocol::ServerMessage;

// Where the root keeps one of its parts, for handlers that outlive the call
// that made them: the root says so once as it is made, alike for every root.
template <class T>
struct RootPart {
  static inline T& (*find)(app::Velmoran& root) = nullptr;
};

}  // namespace velmoran::desktop::shell
