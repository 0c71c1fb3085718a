/*
 * Turns a raw modulus and exponent into an OpenSSL public key and checks RS256 signatures with it.
 * make_forge_key prepares the key once, so that later checks reuse it. Unusable numbers give a
 * ForgeKey whose prepared is null, which verify_rs256 refuses, so there is no separate error to
 * handle.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "auth/jwt.hpp"

namespace velmoran::auth {

// Owns one EVP_PKEY and frees it at the end; it can't be copied, as two owners would free it
// twice.
class RsaPublicKey {
 public:
  explicit RsaPublicKey(EVP_PKEY* key) : key_(key) {}
  ~RsaPublicKey() { EVP_PKEY_free(key_); }
  RsaPublicKey(const RsaPublicKey&) = delete;
  RsaPublicKey& operator=(const RsaPublicKey&) = delete;
  [[nodiscard]] EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

namespace {

constexpr int kMinBits = 2048;
constexpr int kMaxBits = 8192;

BIGNUM* number(const std::string& bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

std::shared_ptr<const RsaPublicKey> prepare(const std::string& modulus, const std::string& exponent) {
  // Up to 1025 bytes pass, which leaves room for one leading zero byte before an 8192-bit modulus;
  // the exact limit is checked in bits below.
  if (modulus.empty() || exponent.empty() || modulus.size() > kMaxBits / 8 + 1) return nullptr;
  BIGNUM* n = number(modulus);
  BIGNUM* e = number(exponent);
  std::shared_ptr<const RsaPublicKey> out;
  const int bits = n ? BN_num_bits(n) : 0;
  // An even or tiny exponent makes no RSA key.
  const bool usable = n && e && bits >= kMinBits && bits <= kMaxBits && BN_is_odd(e) && !BN_is_one(e);
  // From here each step runs only if the one before it worked. The frees below accept null, so one
  // cleanup path serves success and failure alike.
  OSSL_PARAM_BLD* build = usable ? OSSL_PARAM_BLD_new() : nullptr;
  OSSL_PARAM* params = nullptr;
  if (build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1) {
    params = OSSL_PARAM_BLD_to_param(build);
  }
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    out = std::make_shared<const RsaPublicKey>(key);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return out;
}

}  // namespace

ForgeKey make_forge_key(std::string modulus, std::string exponent) {
  // This has to come before the moves below, which may empty both strings.
  auto prepared = prepare(modulus, exponent);
  return ForgeKey{std::move(modulus), std::move(exponent), std::move(prepared)};
}

bool verify_rs256(const ForgeKey& key, std::string_view message, std::string_view signature) {
  if (!key.prepared) return false;
  EVP_PKEY* pkey = key.prepared->get();
  // An RS256 signature is exactly as long as the modulus: 256 bytes for 2048 bits.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey))) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // OpenSSL reports failure as 0 or a negative number, so only 1 counts as success.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace velmoran::auth
