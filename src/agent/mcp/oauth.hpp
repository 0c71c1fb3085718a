#pragma once

// The OAuth pieces of an HTTP MCP server's sign-in: the authorization
// server's metadata and its discovery from the server, the sign-in address
// with PKCE and the address that comes back, the token endpoint's requests,
// and the renewal of stored tokens. Every address a request goes to must be
// https, or http to this machine's loopback names.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/mcp/error.hpp"
#include "agent/mcp/sign_in_store.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::mcp {

// Whole seconds since the epoch by the wall clock; 0 before it.
std::uint64_t unix_now_secs();
// `now` plus `seconds`, at most the largest value.
std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds);

bool is_http_scheme(std::string_view url);
// "/.well-known/<name>" and the base's path (one trailing "/" dropped), on
// the base's origin.
std::string well_known_url(std::string_view base, std::string_view name);
// The base's origin with `path` as its path.
std::string issuer_endpoint(std::string_view base, std::string_view path);
// The words of the three texts in order, each once, joined by one blank.
std::optional<std::string> merge_scopes(const std::optional<std::string>& a, const std::optional<std::string>& b,
                                        const std::optional<std::string>& c);
// Trimmed and cut to at most 500 bytes at a character boundary.
std::string clip_error_body(std::string_view text);
// The string elements of the array `key` of an object; empty otherwise.
std::vector<std::string> json_string_list(const boost::json::value* document, std::string_view key);
// "client_secret_basic", "client_secret_post" or "none".
std::string choose_auth_method(const std::optional<std::string>& registered,
                               const std::optional<std::vector<std::string>>& supported, bool has_secret);

McpResult<AuthServer> parse_auth_server_metadata(const boost::json::value& document);

// What a good callback brings back.
struct AuthorizationResponse {
  std::string code;
  std::optional<std::string> iss;
  friend bool operator==(const AuthorizationResponse&, const AuthorizationResponse&) = default;
};
using CallbackResult = Result<AuthorizationResponse>;

using QueryParams = std::map<std::string, std::string>;
// The query of an address, decoded; a repeated name keeps its last value.
QueryParams query_map(std::string_view encoded_query);
CallbackResult parse_callback(const QueryParams& params, std::string_view state);
CallbackResult parse_pasted_callback(std::string_view text, std::string_view redirect_uri, std::string_view state);

struct AuthorizeRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string verifier;
  std::optional<std::string> scope;
  std::optional<std::string> resource;
};
McpResult<std::string> authorize_url(const AuthServer& server, const AuthorizeRequest& request);
// base64url of SHA-256 of the verifier.
std::string code_challenge(std::string_view verifier);
// 32 bytes of the system's cryptographic source.
McpResult<std::vector<unsigned char>> secret_bytes();

// A metadata document fetched for discovery, or why not.
struct MetadataFailure {
  enum class Kind { transport, status, not_json };
  Kind kind;
  std::uint16_t status = 0;
  McpError transport_error{McpError::Closed{}};
};
using MetadataResult = std::expected<boost::json::value, MetadataFailure>;
boost::asio::awaitable<MetadataResult> fetch_metadata(std::string url, const async::Signal* stop);
// A 400-499 or 502 answer: the next candidate address may have it.
bool is_skippable_metadata_failure(const MetadataFailure& failure);

// What discovery found for a server.
struct Discovery {
  AuthServer auth_server;
  std::optional<std::string> resource;
  std::optional<std::string> scopes;  // the resource's scopes_supported
};
boost::asio::awaitable<McpResult<Discovery>> discover_auth_server(std::string server_url,
                                                                  std::optional<std::string> resource_metadata,
                                                                  std::optional<std::string> metadata_override,
                                                                  const async::Signal* stop);

// The client as the token endpoint sees it.
struct TokenClient {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> auth_method;  // as registered
};
struct TokenError {
  std::optional<std::string> code;  // the answer's "error"
  std::string text;
};
std::string token_error_text(const TokenError& error);
// The client the entry names (oauth.clientId, with its secret resolved);
// none when it names none.
boost::asio::awaitable<McpResult<std::optional<TokenClient>>> configured_client(const StoredAuthState& state);
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const FormPairs& pairs);
// New tokens from one request to the token endpoint, `expires_at` stamped.
boost::asio::awaitable<std::expected<Tokens, TokenError>> post_token_request(const AuthServer& server,
                                                                           const TokenClient& client,
                                                                           FormPairs pairs,
                                                                           std::optional<std::string> resource,
                                                                           const async::Signal* stop);

// Renews the stored tokens of the server whose stored access token is
// `stale`, once per server at a time; on a task of its own, so a caller
// that stops waiting does not stop it. Success: read the store again.
boost::asio::awaitable<McpResult<void>> refresh_access_token(std::shared_ptr<StoredAuthState> state,
                                                             std::optional<std::string> stale);

}  // namespace velmoran::agent::mcp
