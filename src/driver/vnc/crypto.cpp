/*
 * Computes the replies for two VNC logins: a DES answer to a challenge for a plain VNC password,
 * and an Apple Remote Desktop reply built from a Diffie-Hellman exchange, MD5 and AES-128. Both
 * encrypt through ecb_encrypt, which runs a cipher over whole blocks. The Apple path first checks
 * the server's numbers with in_range and probable_prime, and only then uses the private key. Big
 * numbers sit in owning pointers, and byte buffers that held keys or credentials are wiped before
 * the result is returned.
 */
#include "driver/vnc/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

#include "base/ids.hpp"
#include "driver/vnc/secret.hpp"

namespace quv::vnc {

namespace {

constexpr std::string_view kUnusableParameters = "the server's Diffie-Hellman parameters are unusable";

// BN_clear_free zeroes the number before releasing it, which matters because the private exponent
// and the shared secret are held in this type.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

Bn from_bytes(std::span<const std::uint8_t> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Bn from_word(unsigned long w) {
  Bn n(BN_new());
  BN_set_word(n.get(), w);
  return n;
}

// `n` as exactly `length` big-endian bytes (it fits: it is below a prime of
// that length).
Bytes to_bytes(const BIGNUM* n, std::size_t length) {
  Bytes out(length);
  BN_bn2binpad(n, out.data(), static_cast<int>(length));
  return out;
}

// One block cipher run over whole blocks without chaining or padding.
bool ecb_encrypt(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key, std::span<const std::uint8_t> in,
                 std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  // The chain stops at the first call that fails. With padding off, the input must be a multiple
  // of the block size, or EVP_EncryptFinal_ex reports an error.
  return ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) == 1 &&
         static_cast<std::size_t>(written + last) == in.size();
}

// Single DES lives in OpenSSL's legacy provider: loaded into a library
// context of our own, so nothing else in the process sees legacy ciphers.
const EVP_CIPHER* des_ecb() {
  // The static is initialized once, even with several threads calling, and then kept for the life
  // of the process. A failed load is remembered too: later calls return null without trying again.
  static const EVP_CIPHER* cipher = [] () -> const EVP_CIPHER* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr || OSSL_PROVIDER_load(context, "legacy") == nullptr) return nullptr;
    return EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
  }();
  return cipher;
}

// Reverses the order of the bits, because VNC authentication takes each password byte into the DES
// key lowest bit first. For 'a', 0x61, bits 0, 5 and 6 become 0x80, 0x04 and 0x02, giving 0x86.
std::uint8_t mirrored(std::uint8_t b) {
  std::uint8_t out = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) out |= static_cast<std::uint8_t>(0x80u >> bit);
  }
  return out;
}

}  // namespace

VncResult<std::array<std::uint8_t, 16>> vnc_password_response(std::string_view password,
                                                              std::span<const std::uint8_t, 16> challenge) {
  const EVP_CIPHER* des = des_ecb();
  if (des == nullptr) return failed(VncError::io("VNC password login needs DES: install OpenSSL's legacy provider"));
  std::array<std::uint8_t, 8> key{};
  // Only the first eight bytes of the password count; a shorter one leaves the remaining key bytes
  // zero.
  for (std::size_t i = 0; i < key.size() && i < password.size(); ++i) {
    key[i] = mirrored(static_cast<std::uint8_t>(password[i]));
  }
  std::array<std::uint8_t, 16> response{};
  bool ok = ecb_encrypt(des, key, challenge, response);
  // Wiping comes before the check of `ok`, so the key is cleared on failure as well.
  wipe_bytes(key.data(), key.size());
  if (!ok) return failed(VncError::io("VNC password login failed: DES did not run"));
  return response;
}

Bytes pad_to_length(std::span<const std::uint8_t> bytes, std::size_t length) {
  Bytes out;
  // Input that is already long enough is returned whole, never cut. Three bytes padded to five get
  // two zeros in front.
  if (bytes.size() < length) out.assign(length - bytes.size(), 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

namespace {

// Accepts 1 < v < p - 1, both ends excluded. Powers of 0, 1 and p - 1 take at most two values, so
// a shared secret made from them could be guessed.
bool in_range(const BIGNUM* v, const BIGNUM* p) {
  Bn upper(BN_dup(p));
  BN_sub_word(upper.get(), 1);  // p - 1
  return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, upper.get()) < 0;
}

// A Miller-Rabin test with 16 random bases. A composite passes one base with a chance of at most
// 1/4, so "true" means prime with overwhelming probability. The error result is for missing
// randomness only, not for a composite.
VncResult<bool> probable_prime(const BIGNUM* n, BN_CTX* ctx) {
  if (BN_cmp(n, from_word(3).get()) <= 0) return BN_is_word(n, 2) || BN_is_word(n, 3);
  if (!BN_is_odd(n)) return false;
  Bn n_minus_1(BN_dup(n));
  BN_sub_word(n_minus_1.get(), 1);
  Bn n_minus_3(BN_dup(n));
  BN_sub_word(n_minus_3.get(), 3);
  Bn d(BN_dup(n_minus_1.get()));
  int s = 0;
  // Writes n - 1 as d times 2^s with d odd. For n = 13, 12 is halved to 6 and then 3, so d = 3 and
  // s = 2.
  while (!BN_is_odd(d.get())) {
    BN_rshift1(d.get(), d.get());
    ++s;
  }
  // Eight bytes more than n needs make the remainder modulo n - 3 almost evenly spread.
  Bytes drawn(static_cast<std::size_t>(BN_num_bytes(n)) + 8);
  Bn r(BN_new());
  Bn a(BN_new());
  Bn x(BN_new());
  for (int witness = 0; witness < 16; ++witness) {
    if (!velmoran::ids::secret_random_bytes(drawn)) return failed(VncError::io(std::string(kNoRandomness)));
    BN_bin2bn(drawn.data(), static_cast<int>(drawn.size()), r.get());
    BN_mod(a.get(), r.get(), n_minus_3.get(), ctx);
    BN_add_word(a.get(), 2);  // 2 <= a <= n - 2
    BN_mod_exp(x.get(), a.get(), d.get(), n, ctx);
    if (BN_is_one(x.get()) || BN_cmp(x.get(), n_minus_1.get()) == 0) continue;
    // With s = 1 there is no squaring left that could reach n - 1, so n is composite.
    if (s < 2) return false;
    bool passed = false;
    for (int i = 0; i < s - 1 && !passed; ++i) {
      BN_mod_sqr(x.get(), x.get(), n, ctx);
      passed = BN_cmp(x.get(), n_minus_1.get()) == 0;
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace

bool dh_value_in_range(std::span<const std::uint8_t> v, std::span<const std::uint8_t> p) {
  return in_range(from_bytes(v).get(), from_bytes(p).get());
}

VncResult<bool> is_probable_prime(std::span<const std::uint8_t> n) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  return probable_prime(from_bytes(n).get(), ctx.get());
}

VncResult<Bytes> ard_response(std::uint16_t generator, std::span<const std::uint8_t> prime,
                              std::span<const std::uint8_t> server_key, std::span<const std::uint8_t> private_key,
                              std::string_view user, std::string_view password) {
  // Each field is 64 bytes, so the limit of 63 always leaves a zero byte to end the text.
  if (user.size() >= 64 || password.size() >= 64) {
    return failed(VncError::protocol("Apple Remote Desktop takes a user name and password of at most 63 bytes"));
  }
  const std::size_t length = prime.size();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = from_bytes(prime);
  Bn y = from_bytes(server_key);
  Bn g = from_word(generator);
  auto unusable = [] { return failed(VncError::protocol(std::string(kUnusableParameters))); };
  // This counts bits of the value, not bytes received: a 128-byte prime whose first byte is zero
  // has at most 1016 bits and is refused.
  if (BN_num_bits(p.get()) < 1024) return unusable();
  if (!in_range(g.get(), p.get()) || !in_range(y.get(), p.get())) return unusable();
  auto prime_p = probable_prime(p.get(), ctx.get());
  if (!prime_p) return failed(prime_p.error());
  if (!*prime_p) return unusable();
  // Requiring (p - 1) / 2 to be prime as well leaves no small subgroups except those of 1 and p -
  // 1, which the range check has already excluded.
  Bn q(BN_dup(p.get()));
  BN_rshift1(q.get(), q.get());  // (p - 1) / 2 for an odd p
  auto prime_q = probable_prime(q.get(), ctx.get());
  if (!prime_q) return failed(prime_q.error());
  if (!*prime_q) return unusable();

  Bn x = from_bytes(private_key);
  Bn public_key(BN_new());
  Bn shared(BN_new());
  BN_mod_exp(public_key.get(), g.get(), x.get(), p.get(), ctx.get());
  BN_mod_exp(shared.get(), y.get(), x.get(), p.get(), ctx.get());

  // The secret is hashed at the full length of the prime, leading zeros included. Without them the
  // MD5 key would differ from the server's whenever the top byte is zero.
  Bytes secret = to_bytes(shared.get(), length);
  std::array<std::uint8_t, 16> key{};
  unsigned key_size = 0;
  bool hashed = EVP_Digest(secret.data(), secret.size(), key.data(), &key_size, EVP_md5(), nullptr) == 1;
  wipe_bytes(secret.data(), secret.size());

  // The user name starts at byte 0 and the password at byte 64; unused bytes stay zero.
  std::array<std::uint8_t, 128> block{};
  std::copy(user.begin(), user.end(), block.begin());
  std::copy(password.begin(), password.end(), block.begin() + 64);
  Bytes response(128);
  bool encrypted = hashed && ecb_encrypt(EVP_aes_128_ecb(), key, block, response);
  wipe_bytes(block.data(), block.size());
  wipe_bytes(key.data(), key.size());
  if (!encrypted) return failed(VncError::io("Apple Remote Desktop login failed: AES-128 did not run"));
  // The reply is the 128 encrypted bytes followed by the public key at the prime's length, so a
  // 128-byte prime gives 256 bytes.
  Bytes a = to_bytes(public_key.get(), length);
  response.insert(response.end(), a.begin(), a.end());
  return response;
}

}  // namespace quv::vnc
