#pragma once

// The browser sign-in's one-time texts: the state that ties the forge's
// answer to this attempt, and the PKCE verifier with its S256 challenge.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::auth {

// `bytes` from the system's random source, as base64url without padding.
Result<std::string> random_url_token(std::size_t bytes);

struct PkcePair {
  std::string verifier;   // 32 random bytes: 43 characters
  std::string challenge;  // base64url of the verifier's SHA-256
};
Result<PkcePair> pkce_pair();
std::string pkce_challenge(std::string_view verifier);

}  // namespace velmoran::auth
