#pragma once

// The kinds of connection a session can be owned by and the reasons a call
// cannot run in its session: shared by the engine and the session registry.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quv::engine {

// The kind of connection a transport session id names, by the marker it
// holds anywhere: ":http-", ":mcp-", ":cli-", else the daemon's own.
enum class TransportKind : std::uint8_t { cli, daemon, mcp_stdio, mcp_http };

constexpr TransportKind transport_kind_of(std::string_view transport) {
  if (transport.find(":http-") != std::string_view::npos) return TransportKind::mcp_http;
  if (transport.find(":mcp-") != std::string_view::npos) return TransportKind::mcp_stdio;
  if (transport.find(":cli-") != std::string_view::npos) return TransportKind::cli;
  return TransportKind::daemon;
}

// Live sessions one kind of connection holds at most.
inline constexpr std::size_t kLiveSessionsPerTransportKind = 256;

constexpr std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::cli: return "cli";
    case TransportKind::daemon: return "daemon";
    case TransportKind::mcp_stdio: return "mcp_stdio";
    case TransportKind::mcp_http: return "mcp_http";
  }
  return "daemon";
}

// Why a session could not be resolved: live on a connection of another
// kind (the first four, in the kinds' order), one of the ended states, or
// no room for another live session on this kind of connection.
enum class SessionFailure : std::uint8_t {
  owned_by_cli,
  owned_by_daemon,
  owned_by_mcp_stdio,
  owned_by_mcp_http,
  ended,
  cleanup_incomplete,
  not_for_transport,
  ending,
  too_many_sessions,
};

}  // namespace quv::engine
