#include "service/edge/bearer.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "service/storage/api_keys.hpp"

namespace velmoran::service::edge {
namespace {

BearerCheck check_api_key(KeyStore& keys, std::string_view token) {
  auto name = keys.find_api_key(storage::hash_api_key(token));
  // The storage's error is not shown to a client that is not yet trusted.
  if (!name) return std::unexpected(std::string("key lookup failed"));
  if (!*name) return std::unexpected(std::string("unknown key"));
  return KeyPrincipal{std::move(**name)};
}

}  // namespace

Authorizer authorizer_of(const PublicAuth& auth) {
  // The audience itself matters only once forge tokens are verified.
  if (auth.no_forge_tokens) return Authorizer{std::unexpected(*auth.no_forge_tokens)};
  return Authorizer{std::string()};
}

std::string Principal::display() const {
  return std::visit(
      [](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, KeyPrincipal>) return "key " + p.name;
        else return "forge account " + p.name;
      },
      static_cast<const variant&>(*this));
}

BearerCheck authorize_bearer(const Authorizer& authorizer, KeyStore& keys,
                             const std::optional<std::string>& authorization) {
  auto refuse = [](std::string reason) -> BearerCheck { return std::unexpected(std::move(reason)); };
  if (!authorization) return refuse("no bearer token");
  for (char c : *authorization) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7e))) return refuse("bad authorization header");
  }
  const std::string_view value = text::trim(*authorization);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return refuse("bad authorization header");
  if (!text::ascii_iequals(value.substr(0, space), "bearer")) return refuse("not a bearer token");
  const std::string_view token = text::trim(value.substr(space + 1));

  if (token.starts_with("vk_")) return check_api_key(keys, token);
  if (std::count(token.begin(), token.end(), '.') != 2) return refuse("unknown token");
  if (!authorizer.audience) return refuse("this host takes API keys only: " + authorizer.audience.error());
  // Verifying forge tokens needs the host's forge sign-in, which this
  // service does not keep yet.
  return refuse("this host isn't signed in to the forge, so it takes API keys only");
}

}  // namespace velmoran::service::edge
