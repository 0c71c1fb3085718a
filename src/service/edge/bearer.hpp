#pragma once

// The bearer check of a public listener: which API key (or, later, which
// forge account) a WebSocket opening presents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace velmoran::service::edge {

struct ApiKeyRow {
  std::string name;
  std::string hash;  // lower-case hexadecimal SHA-256 of the key
};

// The stored API keys. Implementations take the storage lock for the call;
// it blocks, so it only runs on the blocking pool.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::vector<ApiKeyRow>> api_keys() = 0;
};

// What a public listener needs to check forge tokens: the audience, or the
// reason there is none.
struct Authorizer {
  std::expected<std::string, std::string> audience =
      std::unexpected(std::string("this service has no [public] url in service.toml"));
};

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

// Lower-case hexadecimal SHA-256 of the key's bytes.
std::string hash_api_key(std::string_view key);

// Equal texts, in a time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Checks the first Authorization header of a request (none when absent).
// Blocks on the key store: run it on the blocking pool.
BearerCheck authorize_bearer(const Authorizer& authorizer, KeyStore& keys,
                             const std::optional<std::string>& authorization);

}  // namespace velmoran::service::edge
