#pragma once

// `quv-driver mcp` without a daemon: this process's own runtime answers MCP
// on standard input and output, every tool call run in process through the
// runtime's adapter. The transport's sessions are let go when input ends.

#include <memory>

#include "base/result.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::frontends {

// Blocking until standard input ends (success) or reading or writing fails.
velmoran::Result<void> run_direct_mcp_server(std::shared_ptr<runtime::DirectRuntime> runtime);

}  // namespace quv::frontends
