#pragma once

// The bearer check of a public listener: which API key or which forge
// account a WebSocket opening presents.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/jwt.hpp"
#include "base/result.hpp"
#include "service/forge/record.hpp"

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

// What a public listener needs to check forge tokens, made once at start.
struct ForgeCheckSettings {
  // The address tokens must be meant for, or why there is none.
  Result<std::string> audience = fail("this service has no [public] url in service.toml");
  std::string issuer;
  std::string client_id;
  std::shared_ptr<auth::ForgeKeys> keys;
  // The host's own sign-in, read afresh for each check.
  std::function<forge::ForgeStatus()> sign_in;
};

struct KeyPrincipal {
  std::string name;
  std::string hash;  // looked up again before each request
};
struct ForgeAccountPrincipal {
  std::string name;
  std::int64_t closes_at = 0;  // wall-clock seconds: the token's end and its grace
};
struct Principal : std::variant<KeyPrincipal, ForgeAccountPrincipal> {
  using variant::variant;
  // "key <name>" or "forge account <name>".
  [[nodiscard]] std::string display() const;
};

// A refusal is its reason, sent as the 401 body.
using BearerCheck = Result<Principal>;

// Whether the header presents a forge token, whose check may fetch the
// forge's key set, rather than an API key, which the key store checks.
bool presents_forge_token(const std::optional<std::string>& authorization);

// Checks the first Authorization header of a request (none when absent) at
// `now`, in seconds since the epoch. Blocks on the key store and perhaps a
// fetch of the forge's keys: run it on the blocking pool.
BearerCheck authorize_bearer(const ForgeCheckSettings& authorizer, KeyStore& keys,
                             const std::optional<std::string>& authorization, std::int64_t now);

}  // namespace velmoran::service::edge
