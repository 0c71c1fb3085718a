#pragma once

// mcp-auth.json in the data directory: what the sign-in of each HTTP MCP
// server left (its registered client, its tokens, the authorization
// server's metadata and the resource), one record per sign-in key. Every
// change is one read-change-write under the store's process-wide lock, and
// the file is replaced whole (0600, written beside it and renamed over it).
// A file that cannot be read is never replaced: its records would be lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/mcp/config.hpp"
#include "agent/mcp/http.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::agent::mcp {

// A null list of addresses reads as none, as an absent one does.
inline bool read_redirect_uris(json::View v, std::vector<std::string>& out, std::string& err) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  return json::read_value(v, out, err);
}

// A failure names the line and column where reading stopped.
inline constexpr json::Rules kStoreRules{.positions = true};

struct Registered {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> redirect_uris;
  std::optional<std::string> token_endpoint_auth_method;

  static constexpr std::string_view json_name = "Registered";
  static constexpr json::Rules json_rules = kStoreRules;
  static constexpr auto json_fields = std::tuple{
      json::required("client_id", &Registered::client_id), json::omittable("client_secret", &Registered::client_secret),
      json::defaulted("redirect_uris", &Registered::redirect_uris).read_with(&read_redirect_uris),
      json::omittable("token_endpoint_auth_method", &Registered::token_endpoint_auth_method)};
  friend bool operator==(const Registered&, const Registered&) = default;
};

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<std::uint64_t> expires_at;  // seconds since the epoch

  static constexpr std::string_view json_name = "Tokens";
  static constexpr json::Rules json_rules = kStoreRules;
  static constexpr auto json_fields = std::tuple{
      json::required("access_token", &Tokens::access_token), json::omittable("refresh_token", &Tokens::refresh_token),
      json::omittable("scope", &Tokens::scope), json::omittable("expires_at", &Tokens::expires_at)};
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct AuthServer {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::vector<std::string>> response_types_supported;
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods_supported;
  std::optional<bool> authorization_response_iss_parameter_supported;

  static constexpr std::string_view json_name = "AuthServer";
  // Its array form gives all eight values, null for an absent one.
  static constexpr json::Rules json_rules{.whole_array = true, .positions = true};
  static constexpr auto json_fields = std::tuple{
      json::required("issuer", &AuthServer::issuer),
      json::required("authorization_endpoint", &AuthServer::authorization_endpoint),
      json::required("token_endpoint", &AuthServer::token_endpoint),
      json::omittable("registration_endpoint", &AuthServer::registration_endpoint),
      json::omittable("response_types_supported", &AuthServer::response_types_supported),
      json::omittable("code_challenge_methods_supported", &AuthServer::code_challenge_methods_supported),
      json::omittable("token_endpoint_auth_methods_supported", &AuthServer::token_endpoint_auth_methods_supported),
      json::omittable("authorization_response_iss_parameter_supported",
                      &AuthServer::authorization_response_iss_parameter_supported)};
  friend bool operator==(const AuthServer&, const AuthServer&) = default;
};

struct StoredSignIn {
  std::optional<Registered> client;
  std::optional<Tokens> tokens;
  std::optional<AuthServer> auth_server;
  std::optional<std::string> resource;

  static constexpr std::string_view json_name = "StoredSignIn";
  static constexpr json::Rules json_rules = kStoreRules;
  static constexpr auto json_fields = std::tuple{
      json::omittable("client", &StoredSignIn::client), json::omittable("tokens", &StoredSignIn::tokens),
      json::omittable("auth_server", &StoredSignIn::auth_server), json::omittable("resource", &StoredSignIn::resource)};
  friend bool operator==(const StoredSignIn&, const StoredSignIn&) = default;
};

using SignInMap = std::map<std::string, StoredSignIn>;

std::filesystem::path sign_in_store_path(const Directories& dirs);
// "mcp__<name with - as _>|<normalised URL>".
std::string sign_in_key(std::string_view name, std::string_view url);

// The document's text: two-space indented, records in byte order of keys.
std::string sign_in_store_text(const SignInMap& records);
// The records of a text; the error names the line and column.
Result<SignInMap> parse_sign_in_store(const std::string& text);

// The file's records. A missing file has none; any other failure is the
// error (it says what to fix). Blocks.
Result<SignInMap> read_sign_in_store(const std::filesystem::path& path);
// The same for readers that only look: a failure reads as no records, and
// an unreadable document is logged once per read.
SignInMap read_json_file(const std::filesystem::path& path);

// Applies `change` to the record under `key` and rewrites the file, under
// the store lock; a record left empty is removed. A file that cannot be
// read stops the change with that error and stays as it is. Blocks.
Result<void> update_credentials(const std::filesystem::path& path, const std::string& key,
                                const std::function<void(StoredSignIn&)>& change);
// Empties the record under `key`; whether a non-empty one was there.
Result<bool> forget_credentials(const std::filesystem::path& path, const std::string& key);
// A sign-in's tokens, with the metadata and resource they were asked
// under; the registered client stays.
Result<void> save_tokens(const std::filesystem::path& path, const std::string& key, Tokens tokens,
                         const AuthServer& server, const std::optional<std::string>& resource);
// A new registration starts the record over: earlier tokens belong to
// another client.
Result<void> save_registration(const std::filesystem::path& path, const std::string& key, const Registered& client);
// A refresh's writes, made only while the stored tokens are still the ones
// it started from, so a sign-in or refresh that came between keeps its own;
// whether they were made. replace_tokens puts `fresh` in their place;
// drop_refused_tokens removes them, and for a code other than
// "invalid_grant" (the client itself was refused) the whole record.
McpResult<bool> replace_tokens(const std::filesystem::path& path, const std::string& key, const Tokens& old,
                               Tokens fresh);
McpResult<bool> drop_refused_tokens(const std::filesystem::path& path, const std::string& key, const Tokens& old,
                                    std::string_view code);

// The sign-in of one HTTP server over the store: its bearer token is the
// stored access token, renewed shortly before it runs out and when the
// server turns it down.
class StoredAuthState final : public AuthState, public std::enable_shared_from_this<StoredAuthState> {
 public:
  StoredAuthState(Runtime runtime, std::filesystem::path store, std::string key, std::string name, std::string url,
                  std::optional<OAuth> settings);

  [[nodiscard]] const Runtime& runtime() const { return runtime_; }
  [[nodiscard]] const std::filesystem::path& store_path() const { return store_; }
  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::optional<OAuth>& settings() const { return settings_; }

  boost::asio::awaitable<std::optional<std::string>> current_access_token() override;
  boost::asio::awaitable<McpResult<void>> fresh_access_token(std::string refused) override;
  boost::asio::awaitable<std::optional<std::string>> load_credentials() override;
  // The server's record (empty when none), and its access token, read on
  // the calling thread.
  [[nodiscard]] StoredSignIn stored_record() const;
  [[nodiscard]] std::optional<std::string> stored_access_token() const;

 private:
  Runtime runtime_;
  std::filesystem::path store_;
  std::string key_;
  std::string url_;
  std::optional<OAuth> settings_;
};

std::shared_ptr<StoredAuthState> new_auth_state(const Runtime& runtime, const Directories& dirs, std::string name,
                                                std::string url, std::optional<OAuth> settings);

}  // namespace velmoran::agent::mcp
