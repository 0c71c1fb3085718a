/*
 * Turns the params of an initialize request into a McpClientInfo. handle_initialize walks the JSON
 * through object_member and text_member, which accept a null object and pass the absence on, so a
 * missing or mistyped level leaves its fields unset instead of failing the request. The texts it
 * stores go through sanitize_client_text first.
 */
#include "driver/mcp/client_info.hpp"

#include "base/text.hpp"

namespace quv::mcp {

using boost::json::object;
using boost::json::value;

namespace {

const object* object_member(const object* o, std::string_view key) {
  const value* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_object() : nullptr;
}

std::optional<std::string> text_member(const object* o, std::string_view key) {
  const value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return sanitize_client_text(v->get_string());
}

}  // namespace

std::optional<std::string> sanitize_client_text(std::string_view text) {
  const std::string_view trimmed = velmoran::text::trim(text);
  std::string kept;
  std::size_t taken = 0;
  // Only next_code_point moves i, so a dropped control character still advances the loop, while
  // taken counts the characters kept, not bytes.
  for (std::size_t i = 0; i < trimmed.size() && taken < 128;) {
    const char32_t cp = velmoran::text::next_code_point(trimmed, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    velmoran::text::append_utf8(kept, cp);
    ++taken;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<McpClientInfo> handle_initialize(const Request& request) {
  if (request.method != "initialize") return std::nullopt;
  McpClientInfo info;
  const object* params = request.params ? request.params->if_object() : nullptr;
  // Absent params, or an array such as [1], still give an engaged result with default fields;
  // nullopt is left to other methods.
  if (!params) return info;
  info.protocol_version = text_member(params, "protocolVersion");
  const object* client = object_member(params, "clientInfo");
  info.client_name = text_member(client, "name");
  info.client_version = text_member(client, "version");
  if (const object* caps = object_member(params, "capabilities")) {
    // Presence alone counts, so "tools":null sets the flag.
    info.tools = caps->contains("tools");
    info.roots = caps->contains("roots");
    info.sampling = caps->contains("sampling");
    info.experimental = caps->contains("experimental");
    if (const object* elicitation = object_member(caps, "elicitation")) {
      info.elicitation_form = elicitation->contains("form");
      info.elicitation_url = elicitation->contains("url");
    }
  }
  const object* agent = object_member(object_member(params, "_meta"), "ai.quv/agent-context");
  AgentContext context{text_member(agent, "provider"), text_member(agent, "model"), text_member(agent, "agent_name"),
                       text_member(agent, "agent_version")};
  // A context without one usable text equals the default and stays unset.
  if (context != AgentContext{}) info.agent_context = std::move(context);
  return info;
}

}  // namespace quv::mcp
