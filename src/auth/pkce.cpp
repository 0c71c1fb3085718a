/*
 * Turns random bytes into URL-safe text and hashes a verifier into its challenge; a failing random
 * source is passed up as an error.
 */
#include "auth/pkce.hpp"

#include <vector>

#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

namespace velmoran::auth {

Result<std::string> random_url_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto made = ids::secret_random_bytes(raw); !made) return std::unexpected(std::move(made.error()));
  return text::base64url_encode(raw);
}

std::string pkce_challenge(std::string_view verifier) {
  // The hash covers the verifier's text, not the random bytes it was encoded from.
  return text::base64url_encode(digest::sha256(verifier));
}

Result<PkcePair> pkce_pair() {
  auto verifier = random_url_token(32);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto challenge = pkce_challenge(*verifier);
  return PkcePair{std::move(*verifier), std::move(challenge)};
}

}  // namespace velmoran::auth
