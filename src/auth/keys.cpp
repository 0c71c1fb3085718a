/*
 * Keeps the RSA keys that token signatures are checked against, indexed by kid and downloaded on
 * demand. find_key answers from the held table first and fetches only for an unknown kid;
 * new_forge_keys ties that fetch to fetch_key_set, whose text is parsed and then filtered by
 * build_key_table. The mutex guards the table, the two remembered times and the fetching flag, and
 * is released while the fetch runs.
 */
#include <fmt/format.h>

#include "auth/jwt.hpp"
#include "base/net/http.hpp"
#include "base/text.hpp"

namespace velmoran::auth {
namespace {

constexpr std::chrono::seconds kFailureMemory{10};
constexpr std::chrono::seconds kFetchInterval{60};
constexpr std::chrono::milliseconds kFetchLimit{10000};
constexpr std::size_t kMaxKeySet = std::size_t{10} << 20;

ForgeTokenError refusal(ForgeTokenError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

}  // namespace

std::map<std::string, ForgeKey, std::less<>> build_key_table(const Jwks& document) {
  std::map<std::string, ForgeKey, std::less<>> table;
  for (const Jwk& key : document.keys) {
    if (key.kty != "RSA") continue;
    if (key.use && *key.use != "sig") continue;
    auto n = text::base64url_decode(key.n);
    auto e = text::base64url_decode(key.e);
    if (!n || !e) continue;
    // A repeated kid keeps its last entry. A key that make_forge_key can't prepare is still
    // stored, so its tokens fail as bad_signature, not as no_such_key.
    table.insert_or_assign(key.kid, make_forge_key(std::move(*n), std::move(*e)));
  }
  return table;
}

ForgeKeys::ForgeKeys(KeySetFetcher fetch, MonotonicClock clock)
    : fetch_(std::move(fetch)), clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)) {}

std::expected<ForgeKey, ForgeTokenError> ForgeKeys::find_key(std::string_view kid) {
  using Kind = ForgeTokenError::Kind;
  std::unique_lock lock(mutex_);
  // Held keys are answered before any time limit is looked at, so they keep working through failed
  // fetches.
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  const Instant now = clock_();
  if (last_failure_ && now - last_failure_->first < kFailureMemory) {
    return std::unexpected(refusal(Kind::no_keys, last_failure_->second));
  }
  // After a good fetch at second 0, an unknown kid at second 30 is refused at once, while one at
  // second 60 fetches again.
  if (last_fetch_ && now - *last_fetch_ < kFetchInterval) return std::unexpected(refusal(Kind::no_such_key));
  // One fetch at a time, and none under the lock: checks of held keys go on
  // meanwhile, and other unknown ones are refused rather than queued.
  if (fetching_) return std::unexpected(refusal(Kind::no_keys, "the key set is being fetched: try again"));
  fetching_ = true;
  lock.unlock();
  auto body = fetch_();
  auto document = body ? read_record<Jwks>(*body) : std::unexpected(std::move(body.error()));
  auto table = document ? build_key_table(*document) : decltype(keys_){};
  lock.lock();
  fetching_ = false;
  // A failure leaves keys_ and last_fetch_ as they were, so the next try waits 10 seconds, not 60.
  if (!document) {
    std::string message = document.error().full();
    last_failure_.emplace(clock_(), message);
    return std::unexpected(refusal(Kind::no_keys, std::move(message)));
  }
  // The new set replaces the old one whole, so a key no longer in the document stops being
  // accepted.
  keys_ = std::move(table);
  last_fetch_ = clock_();
  last_failure_.reset();
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  return std::unexpected(refusal(Kind::no_such_key));
}

Result<std::string> fetch_key_set(const std::string& address) {
  const std::string what = "GET " + address;
  if (!http::secure_or_loopback(address)) {
    return std::unexpected(Error("the forge's keys are fetched only over https").context(what));
  }
  auto got = http::fetch_blocking({}, http::Request{"GET", address, {}, {}}, kFetchLimit, kMaxKeySet);
  if (!got) return std::unexpected(std::move(got.error().error).context(what));
  if (got->status < 200 || got->status > 299) {
    return std::unexpected(Error(fmt::format("the forge answered {}", got->status)).context(what));
  }
  if (!text::is_valid_utf8(got->body)) return fail("the key set is not UTF-8 text");
  return std::move(got->body);
}

std::shared_ptr<ForgeKeys> new_forge_keys(std::string address) {
  return std::make_shared<ForgeKeys>([address = std::move(address)] { return fetch_key_set(address); });
}

}  // namespace velmoran::auth
