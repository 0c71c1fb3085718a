/*
 * Makes real RSA signatures in memory, so code that checks tokens can be tested without an outside
 * key. A test publishes the entry from jwk() and hands out tokens from sign(); the two match
 * because both work from the same key_. The header and claims are signed as given, with no check,
 * so a test can also sign wrong or broken ones.
 */
#pragma once

// A signer of RS256 tokens for tests: one 2048-bit key made per process,
// its key set entry, and tokens with whatever header and claims a test
// writes.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace velmoran::auth::testing {

class Signer {
 public:
  Signer() : key_(EVP_RSA_gen(2048)) {}
  ~Signer() { EVP_PKEY_free(key_); }
  // The object owns key_ alone; a copy would free the same key twice.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  static Signer& shared() {
    static Signer signer;
    return signer;
  }

  [[nodiscard]] std::string n() const { return number(OSSL_PKEY_PARAM_RSA_N); }
  [[nodiscard]] std::string e() const { return number(OSSL_PKEY_PARAM_RSA_E); }
  // {"kty":"RSA","kid":...,"n":...,"e":...} as a key set entry.
  [[nodiscard]] std::string jwk(std::string_view kid) const {
    // The kid goes in unescaped, so it must hold no quote or backslash.
    return R"({"kty":"RSA","kid":")" + std::string(kid) + R"(","use":"sig","n":")" + n() + R"(","e":")" + e() +
           R"("})";
  }

  [[nodiscard]] std::string sign(std::string_view header_json, std::string_view claims_json) const {
    std::string input = text::base64url_encode(bytes(header_json)) + "." + text::base64url_encode(bytes(claims_json));
    // Room for the largest signature, 256 bytes with a 2048-bit key; len then becomes the size
    // really written.
    std::vector<unsigned char> sig(static_cast<std::size_t>(EVP_PKEY_get_size(key_)));
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return input + "." + text::base64url_encode(sig);
  }

 private:
  static std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  [[nodiscard]] std::string number(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &bn);
    // The shortest big-endian form, with no leading zero bytes: 65537 becomes the three bytes 01
    // 00 01, which encode as AQAB.
    std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return text::base64url_encode(out);
  }
  EVP_PKEY* key_;
};

}  // namespace velmoran::auth::testing
