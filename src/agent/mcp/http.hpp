#pragma once

// MCP's streamable HTTP transport: every message a POST to the server's
// address, answered by a JSON body or an event stream; the server's own
// stream opened with GET; session ids, the protocol version and a sign-in's
// bearer token on every request; broken event streams resumed with
// Last-Event-ID. Also the small pieces the sign-in shares with it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/mcp/client.hpp"
#include "agent/mcp/error.hpp"

namespace velmoran::http {
class Client;
class Response;
}  // namespace velmoran::http

namespace velmoran::agent::mcp {

// The parameters of a WWW-Authenticate challenge of the Bearer or DPoP scheme.
struct AuthChallenge {
  std::optional<std::string> resource_metadata;  // an absolute address
  std::optional<std::string> scope;
  std::optional<std::string> error;
  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

AuthChallenge parse_www_authenticate(std::string_view value);

// The sign-in of one HTTP server, shared by its handle, its transport and
// the sign-in flow, which implements the token operations.
class AuthState {
 public:
  explicit AuthState(std::string name) : name_(std::move(name)) {}
  virtual ~AuthState() = default;

  // The server's name: its key in the sign-in store.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The server's last challenge, for the sign-in flow.
  [[nodiscard]] std::optional<AuthChallenge> challenge() const;
  void set_challenge(AuthChallenge challenge);

  // The stored access token, renewed first when it runs out within 30
  // seconds; none when nothing is stored. Never fails.
  virtual boost::asio::awaitable<std::optional<std::string>> current_access_token() = 0;
  // Renews the access token the server turned down.
  virtual boost::asio::awaitable<McpResult<void>> fresh_access_token(std::string refused) = 0;
  // The stored access token as it is, without renewing it.
  virtual boost::asio::awaitable<std::optional<std::string>> load_credentials() = 0;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::optional<AuthChallenge> challenge_;
};

// The one HTTP client of the process, made on first use.
std::shared_ptr<http::Client> shared_http_client();

// The media type of a response: before the first ";", trimmed, lower-cased;
// none without the header or with bytes other than visible ASCII and tab.
std::optional<std::string> response_content_type(const http::Response& response);

// Whether a bearer token may be sent to the address: https, or http to
// this machine's loopback names.
bool is_https_or_loopback(std::string_view url);

// The resource of a protected-resource document, when the server's address
// lies within it.
McpResult<std::string> resource_url(std::string_view server_url, std::string_view resource);

struct AuthServerRefusal {
  struct Refusal {
    std::string error;
    std::string description;
  };
  std::variant<std::string, Refusal> what;  // a finished message, or a refusal
};
std::string auth_server_error_text(const AuthServerRefusal& refusal);

// The transport for a server reached by URL. Refuses an address that is not
// http or https, a header that cannot be sent, and a token that would cross
// the network in the clear.
McpResult<Connection> build_http_transport(const Runtime& runtime, std::string_view url,
                                               const std::map<std::string, std::string>& headers,
                                               std::shared_ptr<AuthState> auth);

// The wait before resuming a stream: the server's retry, else 2^attempt
// seconds, at most 30.
std::chrono::milliseconds reconnect_delay(std::optional<std::chrono::milliseconds> retry, int attempt);

}  // namespace velmoran::agent::mcp
