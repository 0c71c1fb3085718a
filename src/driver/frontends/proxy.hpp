#pragma once

// `quv-driver mcp` reaching a daemon: the proxy session checks the daemon's
// contract versions, holds a control connection open on which it began its
// session, fetches the daemon's tool list once, and serves MCP on standard
// input and output, forwarding each tools/call to the daemon on a
// connection of its own. The control connection closing ends the session.

#include <string>

#include "base/result.hpp"

namespace quv::frontends {

// Blocking until standard input ends (success) or the session fails.
velmoran::Result<void> mcp_control_session(const std::string& socket);

// "mcp-<pid>-<nanoseconds since 1970, to 100 ns>".
std::string mint_proxy_session_id();

// QUV_DRIVER_MCP_ENVELOPES: unset or "0" false, "1" true, else the error.
velmoran::Result<bool> mcp_envelopes_enabled();

}  // namespace quv::frontends
