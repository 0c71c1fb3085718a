#pragma once

// The one error of the MCP client: every client operation and transport
// completes with its result or an McpError, whose display text is what
// users and agents see of a failed MCP call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>


namespace velmoran::http {
struct Fault;
}

namespace velmoran::agent::mcp {

struct McpError {
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  struct Timeout {
    std::chrono::nanoseconds limit{};
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Aborted {
    friend bool operator==(const Aborted&, const Aborted&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Http {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct AuthRequired {
    friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
  };
  struct SessionExpired {
    friend bool operator==(const SessionExpired&, const SessionExpired&) = default;
  };
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Kind = std::variant<Rpc, Timeout, Aborted, Closed, Network, Http, AuthRequired, SessionExpired, Other>;

  Kind kind;

  template <class K>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  [[nodiscard]] const K* get() const {
    return std::get_if<K>(&kind);
  }

  friend bool operator==(const McpError&, const McpError&) = default;
};

template <class T>
using McpResult = std::expected<T, McpError>;

template <class K>
std::unexpected<McpError> mcp_fail(K kind) {
  return std::unexpected(McpError{McpError::Kind(std::in_place_type<K>, std::move(kind))});
}
inline std::unexpected<McpError> mcp_other(std::string text) { return mcp_fail(McpError::Other{std::move(text)}); }

// The finished sentence users see, with no final full stop.
std::string mcp_error_text(const McpError& error);

// A failure of the HTTP client as Network: its text and its causes, joined
// with ": ", every occurrence of the request's address taken out first.
McpError error_chain_text(const http::Fault& fault, std::string_view url);

// Whether a failure of a connect or of a resumed stream is worth another
// try: Network, or Http 408, 429, or 500 and above except 501.
bool is_transient(const McpError& error);

}  // namespace velmoran::agent::mcp
