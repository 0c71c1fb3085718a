#pragma once

// HKDF-SHA256, HMAC-SHA256 and ChaCha20-Poly1305 over OpenSSL, with every
// derived key in a wiped buffer.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/history/secret.hpp"

namespace quv::history::crypto {

inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;

// RFC 5869; an empty salt is HashLen zero bytes. None when OpenSSL fails.
std::optional<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt, const SecretBytes& ikm,
                                       std::string_view info, std::size_t length);
std::optional<std::string> hmac_sha256(const SecretBytes& key, std::string_view message);
// One key's ChaCha20-Poly1305 context, set up once and only given a new
// nonce for each record: setting the cipher and key up again costs more
// than sealing a small record.
class Sealer {
 public:
  Sealer() = default;
  // Empty (every seal fails) when the key or OpenSSL is not fit.
  explicit Sealer(const SecretBytes& key);
  // The `size` bytes at `data` encrypted where they stand, and their tag
  // written at `tag` (16 bytes).
  bool seal(std::string_view nonce, std::string_view aad, unsigned char* data, std::size_t size, unsigned char* tag);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> context_;
};
// The plaintext, or none when the tag does not verify.
std::optional<SecretBytes> open(const SecretBytes& key, std::string_view nonce, std::string_view aad,
                                std::string_view sealed);

}  // namespace quv::history::crypto
