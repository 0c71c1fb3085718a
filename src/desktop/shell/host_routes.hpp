#pragma once

// What a pane's handlers name a host message by.

#include "protocol/server_message.hpp"
#include "ui/app.hpp"

namespace velmoran::desktop::shell {

using Msg = protocol::ServerMessage;

}  // namespace velmoran::desktop::shell
