/*
 * Decides whether a token is acceptable and returns its claims, or the first reason for refusing
 * it. verify_forge_token goes from the header to the key, then the signature, then the claims, so
 * no claim is parsed before the signature over it has held. The header checks come before
 * find_key, which may start a fetch, so a token with the wrong alg or typ never causes one.
 */
#include <algorithm>

#include "auth/jwt.hpp"
#include "base/text.hpp"

namespace velmoran::auth {
namespace {

using Kind = ForgeTokenError::Kind;

std::unexpected<ForgeTokenError> refuse(Kind kind, std::string detail = {}) {
  return std::unexpected(ForgeTokenError{kind, std::move(detail)});
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> decode_part(std::string_view part) {
  // Bad base64url and an unreadable record both end as nullopt; the reader's own message is
  // dropped, and the caller reports malformed.
  auto bytes = text::base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto record = read_record<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::string ForgeTokenError::text() const {
  // Only no_keys and other_server put detail into their text.
  switch (kind) {
    case Kind::malformed: return "malformed forge token";
    case Kind::not_rs256: return "forge token not signed with RS256";
    case Kind::not_access_token: return "not a forge access token (typ at+jwt)";
    case Kind::no_such_key: return "forge token signed by an unknown key";
    case Kind::no_keys: return "can't check forge tokens now: no forge keys (" + detail + ")";
    case Kind::bad_signature: return "forge token signature is invalid";
    case Kind::other_forge: return "forge token from another forge";
    case Kind::expired: return "forge token expired";
    case Kind::other_server: return "forge token is for another server; this one is " + detail;
    case Kind::other_app: return "forge token was issued to another app than Velmoran";
    case Kind::other_account: return "forge token is another forge account's than the one this server is signed in with";
  }
  // Reached only if kind holds a value outside the cases above.
  return "malformed forge token";
}

bool looks_like_forge_token(std::string_view token) { return std::ranges::count(token, '.') == 2; }

std::expected<Claims, ForgeTokenError> verify_forge_token(ForgeKeys& keys, std::string_view token,
                                                          const TokenExpectations& expected, std::int64_t now) {
  if (!looks_like_forge_token(token)) return refuse(Kind::malformed);
  // Exactly two dots are known to be there, so both searches succeed and differ: in "a.b.c" they
  // give 1 and 3, and the claims are substr(2, 1).
  const auto first_dot = token.find('.');
  const auto last_dot = token.rfind('.');
  auto header = decode_part<Header>(token.substr(0, first_dot));
  if (!header) return refuse(Kind::malformed);
  if (header->alg != "RS256") return refuse(Kind::not_rs256);
  const std::string typ = text::ascii_lower(header->typ);
  if (typ != "at+jwt" && typ != "application/at+jwt") return refuse(Kind::not_access_token);
  auto key = keys.find_key(header->kid);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = text::base64url_decode(token.substr(last_dot + 1));
  if (!signature) return refuse(Kind::malformed);
  // The signed bytes are the token's own, never a re-encoding.
  if (!verify_rs256(*key, token.substr(0, last_dot), *signature)) return refuse(Kind::bad_signature);
  auto claims = decode_part<Claims>(token.substr(first_dot + 1, last_dot - first_dot - 1));
  if (!claims) return refuse(Kind::malformed);
  // Slashes at the end are ignored on both sides; the rest of the issuer must match exactly, case
  // included.
  if (without_trailing_slashes(claims->iss) != without_trailing_slashes(expected.issuer)) {
    return refuse(Kind::other_forge);
  }
  // Written so that no forge-supplied number can overflow: exp + 30 < now.
  if (claims->exp < now - 30) return refuse(Kind::expired);
  if (!audience_contains(claims->aud, expected.audience)) return refuse(Kind::other_server, expected.audience);
  if (claims->client_id != expected.client_id) return refuse(Kind::other_app);
  // With no expected account set, any sub passes.
  if (expected.account && claims->sub != *expected.account) return refuse(Kind::other_account);
  return std::move(*claims);
}

}  // namespace velmoran::auth
