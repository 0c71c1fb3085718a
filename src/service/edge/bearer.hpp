#pragma once

// The bearer check of a public listener: which API key (or, later, which
// forge account) a WebSocket opening presents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace velmoran::service::edge {

// The stored API keys. Implementations hold the storage lock for the call
// and compare hashes in constant time; it blocks, so it only runs on the
// blocking pool.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The name of the key with this hash, if one is stored.
  virtual Result<std::optional<std::string>> find_api_key(std::string_view hash) = 0;
};

// What a public listener needs to check forge tokens: the audience, or the
// reason there is none.
struct Authorizer {
  std::expected<std::string, std::string> audience =
      std::unexpected(std::string("this service has no [public] url in service.toml"));
};

// The public listener's token settings, as start-up reads them.
struct PublicAuth {
  // Why forge tokens are refused there; none when they are accepted.
  std::optional<std::string> no_forge_tokens;
};
// The check of the public listener: API keys, and forge tokens unless refused.
Authorizer authorizer_of(const PublicAuth& auth);

struct KeyPrincipal {
  std::string name;
};
struct ForgeAccountPrincipal {
  std::string name;
};
struct Principal : std::variant<KeyPrincipal, ForgeAccountPrincipal> {
  using variant::variant;
  // "key <name>" or "forge account <name>".
  [[nodiscard]] std::string display() const;
};

// A refusal is its reason, sent as the 401 body.
using BearerCheck = std::expected<Principal, std::string>;

// Checks the first Authorization header of a request (none when absent).
// Blocks on the key store: run it on the blocking pool.
BearerCheck authorize_bearer(const Authorizer& authorizer, KeyStore& keys,
                             const std::optional<std::string>& authorization);

}  // namespace velmoran::service::edge
