#pragma once

// Forge access tokens: compact RS256 signed tokens of type at+jwt, checked
// against the forge's key set, which is fetched only for a key id it lacks
// and at most once a minute.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/records.hpp"
#include "base/result.hpp"

namespace velmoran::auth {

struct ForgeTokenError {
  enum class Kind {
    malformed,
    not_rs256,
    not_access_token,
    no_such_key,
    no_keys,
    bad_signature,
    other_forge,
    expired,
    other_server,
    other_app,
    other_account,
  };
  Kind kind;
  // no_keys: why the key set could not be fetched; other_server: the
  // audience this server expects.
  std::string detail;

  // The refusal as the bearer check reports it.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ForgeTokenError&, const ForgeTokenError&) = default;
};

class RsaPublicKey;  // OpenSSL's key, made once per key of the set

// One usable key of the set.
struct ForgeKey {
  std::string modulus;   // big-endian unsigned bytes
  std::string exponent;  // big-endian unsigned bytes
  // None when the numbers make no key of 2048 to 8192 bits: every
  // signature under it is bad.
  std::shared_ptr<const RsaPublicKey> prepared;
};
ForgeKey make_forge_key(std::string modulus, std::string exponent);
// Whether `signature` is RSASSA-PKCS1-v1_5 with SHA-256 over `message`.
bool verify_rs256(const ForgeKey& key, std::string_view message, std::string_view signature);

// The document's usable keys by key id: RSA keys for signing whose numbers
// decode; a later key of the same id wins.
std::map<std::string, ForgeKey, std::less<>> build_key_table(const Jwks& document);

using KeySetFetcher = std::function<Result<std::string>()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class ForgeKeys {
 public:
  // `clock` defaults to the steady clock.
  explicit ForgeKeys(KeySetFetcher fetch, MonotonicClock clock = {});

  // The key of this id, fetching the set when it is not held: not within 10
  // seconds of a failed fetch, nor within 60 seconds of a good one. One
  // fetch runs at a time, without the lock: held keys are found meanwhile,
  // and another key that is not held is refused at once.
  std::expected<ForgeKey, ForgeTokenError> find_key(std::string_view kid);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  KeySetFetcher fetch_;
  MonotonicClock clock_;
  std::mutex mutex_;
  std::map<std::string, ForgeKey, std::less<>> keys_;
  std::optional<Instant> last_fetch_;
  std::optional<std::pair<Instant, std::string>> last_failure_;
  bool fetching_ = false;
};

// The key set at this address, fetched over HTTP with a 10-second limit.
std::shared_ptr<ForgeKeys> new_forge_keys(std::string address);
// One GET of the key set document; at most 10 MiB of UTF-8.
Result<std::string> fetch_key_set(const std::string& address);

struct TokenExpectations {
  std::string issuer;
  std::string audience;
  std::string client_id;
  std::optional<std::string> account;  // none: any account
};

// Exactly two dots: the bearer check's test of what is meant as a forge token.
bool looks_like_forge_token(std::string_view token);

// The token's verified claims, or why it is refused; `now` in seconds since
// the epoch. May block on a key-set fetch.
std::expected<Claims, ForgeTokenError> verify_forge_token(ForgeKeys& keys, std::string_view token,
                                                          const TokenExpectations& expected, std::int64_t now);

}  // namespace velmoran::auth
