/*
 * Turns an Authorization header into a principal or a reason for refusal. bearer_token cuts the
 * token out of the header, then its prefix decides the way: vk_ goes to the key store by hash, and
 * anything else must look like a forge token before its claims are verified. presents_forge_token
 * applies the same parse and the same prefix rule, so a caller can learn which way a header will
 * go without running the check. The two must stay in step. No state is kept between calls.
 */
#include "service/edge/bearer.hpp"

#include <limits>

#include "base/text.hpp"
#include "service/storage/api_keys.hpp"

namespace velmoran::service::edge {
namespace {

// A token stays good this long past its expiry.
constexpr std::int64_t kGrace = 30;

// Only the hash is handed to the store, and it stays in the principal so the key can be looked up
// again later.
BearerCheck check_api_key(KeyStore& keys, std::string_view token) {
  std::string hash = storage::hash_api_key(token);
  auto name = keys.find_api_key(hash);
  // The storage's error is not shown to a client that is not yet trusted.
  if (!name) return fail("key lookup failed");
  if (!*name) return fail("unknown key");
  return KeyPrincipal{std::move(**name), std::move(hash)};
}

BearerCheck check_forge_token(const ForgeCheckSettings& authorizer, std::string_view token, std::int64_t now) {
  auto refuse = [](std::string reason) -> BearerCheck { return fail(std::move(reason)); };
  // The host's own setup is checked before the token: without an audience, neither the sign-in nor
  // the forge's keys are consulted.
  if (!authorizer.audience) return refuse("this host takes API keys only: " + authorizer.audience.error().message);
  const auto sign_in = authorizer.sign_in ? authorizer.sign_in() : forge::ForgeStatus{};
  if (sign_in.state != forge::ForgeStatus::State::signed_in || !authorizer.keys) {
    return refuse("this host isn't signed in to the forge, so it takes API keys only");
  }
  // The subject is the host's own account, so a valid token of another forge account is refused.
  const auth::TokenExpectations expected{authorizer.issuer, *authorizer.audience, authorizer.client_id,
                                         sign_in.account.sub};
  auto claims = auth::verify_forge_token(*authorizer.keys, token, expected, now);
  if (!claims) return refuse(claims.error().text());
  // Guards the addition against overflow: an expiry of 100 closes at 130, while one within 30 of
  // the largest value is kept as it is.
  const std::int64_t closes_at =
      claims->exp > std::numeric_limits<std::int64_t>::max() - kGrace ? claims->exp : claims->exp + kGrace;
  return ForgeAccountPrincipal{std::move(claims->preferred_username), closes_at};
}

}  // namespace

std::string Principal::display() const {
  return std::visit(
      [](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, KeyPrincipal>) return "key " + p.name;
        else return "forge account " + p.name;
      },
      static_cast<const variant&>(*this));
}

namespace {

// The token of a bearer header, or why there is none.
Result<std::string_view> bearer_token(const std::optional<std::string>& authorization) {
  auto refuse = [](std::string reason) { return fail(std::move(reason)); };
  if (!authorization) return refuse("no bearer token");
  for (char c : *authorization) {
    // A plain char may be negative for bytes above 0x7f, so the range is tested on the unsigned
    // value.
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7e))) return refuse("bad authorization header");
  }
  const std::string_view value = text::trim(*authorization);
  // Only a space ends the scheme. A tab there, or a scheme with nothing after it once trimmed,
  // finds none and is refused.
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return refuse("bad authorization header");
  if (!text::ascii_iequals(value.substr(0, space), "bearer")) return refuse("not a bearer token");
  // The result is a view into the caller's header, so it must not outlive that string.
  return text::trim(value.substr(space + 1));
}

}  // namespace

bool presents_forge_token(const std::optional<std::string>& authorization) {
  auto token = bearer_token(authorization);
  return token && !token->starts_with("vk_") && auth::looks_like_forge_token(*token);
}

BearerCheck authorize_bearer(const ForgeCheckSettings& authorizer, KeyStore& keys,
                             const std::optional<std::string>& authorization, std::int64_t now) {
  auto found = bearer_token(authorization);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string_view token = *found;

  // Tested before the token's shape, so vk_good.x.y is looked up as a key although it has three
  // parts like a forge token.
  if (token.starts_with("vk_")) return check_api_key(keys, token);
  if (!auth::looks_like_forge_token(token)) return fail("unknown token");
  return check_forge_token(authorizer, token, now);
}

}  // namespace velmoran::service::edge
