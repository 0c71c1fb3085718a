#pragma once

// The runtime's tools through its adapter, as an MCP tool host: listed from
// the inventory read once, checked against the driver's own process and the
// policies, run in process. The direct server and the envelope streams use it.

#include <memory>

#include "driver/mcp/dispatch.hpp"
#include "driver/sdk/sdk_adapter.hpp"

namespace quv::frontends {

std::shared_ptr<mcp::McpToolHost> make_adapter_tools(std::shared_ptr<sdk::SdkAdapter> adapter);

}  // namespace quv::frontends
