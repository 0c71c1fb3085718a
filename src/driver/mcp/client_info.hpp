#pragma once

// What the driver learns of a classic client from its initialize request,
// every text cleaned before it is kept.

#include <optional>
#include <string>
#include <string_view>

#include "driver/mcp/wire.hpp"

namespace quv::mcp {

struct AgentContext {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

struct McpClientInfo {
  std::optional<std::string> protocol_version;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  std::optional<AgentContext> agent_context;
  bool tools = false;
  bool roots = false;
  bool sampling = false;
  bool experimental = false;
  bool elicitation_form = false;
  bool elicitation_url = false;
  friend bool operator==(const McpClientInfo&, const McpClientInfo&) = default;
};

// Only for a request whose method is exactly "initialize"; whatever cannot
// be read is left out.
std::optional<McpClientInfo> handle_initialize(const Request& request);

// Trimmed of white space, control characters dropped, at most 128
// characters; none when nothing is left.
std::optional<std::string> sanitize_client_text(std::string_view text);

}  // namespace quv::mcp
