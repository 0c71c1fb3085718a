/*
 * Wraps OpenSSL's HKDF, HMAC and ChaCha20-Poly1305 so that a failure comes back as false or none.
 * Sealing and opening share two steps: one fixes the cipher, nonce length and key on a context,
 * the other starts a message with its nonce and AAD. A Sealer keeps its keyed context from message
 * to message, while open sets up a fresh one for each call.
 */
#include "driver/history/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

namespace quv::history::crypto {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Fetched once: naming the cipher at each start looks it up again, which
// costs as much as sealing a small record.
const EVP_CIPHER* chacha20_poly1305() {
  // Initialised on the first call, also when threads race for it, and kept for the life of the
  // process.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched ? fetched : EVP_chacha20_poly1305();
}

// The cipher and key set; a nonce and AAD still to come.
Cipher keyed(const SecretBytes& key, bool encrypt) {
  // EVP takes the key as a bare pointer and reads 32 bytes from it, so a shorter key must be
  // turned away here.
  if (key.size() != 32) return {};
  Cipher c(EVP_CIPHER_CTX_new());
  // The order matters: the nonce length can be set only once the context has a cipher, and the key
  // goes in last.
  if (!c || EVP_CipherInit_ex(c.get(), chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return {};
  }
  return c;
}

// A new message on a keyed context: the nonce resets the cipher and the
// tag's state, the AAD is fed first.
bool restart(EVP_CIPHER_CTX* c, std::string_view nonce, std::string_view aad, bool encrypt) {
  int n = 0;
  // The nonce too is passed without a length, hence the size check first. A null output pointer is
  // what marks the update as AAD.
  return nonce.size() == kNonceBytes &&
         EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, bytes_of(nonce), encrypt ? 1 : 0) == 1 &&
         (aad.empty() || EVP_CipherUpdate(c, nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1);
}

// Encrypts in place, so a failure part of the way leaves `data` partly ciphertext; the caller must
// not use it after false.
bool seal_with(EVP_CIPHER_CTX* c, std::string_view nonce, std::string_view aad, unsigned char* data,
               std::size_t size, unsigned char* tag) {
  if (!c || !restart(c, nonce, aad, true)) return false;
  int n = 0, tail = 0;
  // EVP lengths are int: feed a long plaintext in pieces.
  std::size_t done = 0;
  while (done < size) {
    // At most 1 GiB at a time: 2.5 GiB goes in as 1, 1 and 0.5.
    const std::size_t piece = std::min<std::size_t>(size - done, 1u << 30);
    if (EVP_CipherUpdate(c, data + done, &n, data + done, static_cast<int>(piece)) != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  // Final adds no bytes for a stream cipher but completes the tag, so the tag can be fetched only
  // after it.
  return EVP_CipherFinal_ex(c, data + done, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag) == 1;
}

}  // namespace

std::optional<SecretBytes> hkdf_sha256(std::span<const unsigned char> salt, const SecretBytes& ikm,
                                       std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  static const unsigned char kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;
  SecretBytes out(length);
  // Room on the way in, bytes written on the way out; a differing count is refused below.
  std::size_t n = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes_of(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != length) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> hmac_sha256(const SecretBytes& key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(), mac, &n)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac), n);
}

// A failed setup leaves the context null, which seal_with tests on each call.
Sealer::Sealer(const SecretBytes& key) : context_(keyed(key, true).release()) {}

void Sealer::Free::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

// The caller must bring a new nonce for each message: a repeat under one key reuses the keystream.
bool Sealer::seal(std::string_view nonce, std::string_view aad, unsigned char* data, std::size_t size,
                  unsigned char* tag) {
  return seal_with(context_.get(), nonce, aad, data, size, tag);
}

std::optional<SecretBytes> open(const SecretBytes& key, std::string_view nonce, std::string_view aad,
                                std::string_view sealed) {
  // Without this the subtraction below would wrap. Exactly 16 bytes is valid input: a tag over an
  // empty plaintext.
  if (sealed.size() < kTagBytes) return std::nullopt;
  Cipher c = keyed(key, false);
  if (!c || !restart(c.get(), nonce, aad, false)) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  // Copied because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(body.size()));
  SecretBytes plain(body.size());
  int n = 0, tail = 0;
  std::size_t done = 0;
  while (done < body.size()) {
    const std::size_t piece = std::min<std::size_t>(body.size() - done, 1u << 30);
    if (EVP_CipherUpdate(c.get(), plain.data() + done, &n, bytes_of(body.substr(done, piece)),
                         static_cast<int>(piece)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  // The tag must be set before Final, which compares it. Until then `plain` holds unverified
  // bytes, so no earlier step may return them.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_CipherFinal_ex(c.get(), plain.data() + done, &tail) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace quv::history::crypto
