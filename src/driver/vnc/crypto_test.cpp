#include "driver/vnc/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>

namespace quv::vnc {
namespace {

// The 1024-bit safe prime of RFC 2409's second group, generator 2.
const std::string kModp2 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

Bytes hex(const std::string& digits) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, digits.c_str());
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

Bytes minus(Bytes v, unsigned k) {
  BIGNUM* n = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
  BN_sub_word(n, k);
  Bytes out = pad_to_length({}, v.size());
  BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  BN_free(n);
  return out;
}

TEST(VncPasswordResponse, KeyIsTheFirstEightBytesWithTheirBitsMirrored) {
  const std::array<std::uint8_t, 16> challenge{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto eight = vnc_password_response("abcdefgh", challenge);
  ASSERT_TRUE(eight) << eight.error().text();
  EXPECT_EQ(*vnc_password_response("abcdefghXYZW", challenge), *eight);  // only 8 bytes count
  EXPECT_NE(*vnc_password_response("abcdefgi", challenge), *eight);
  // Mirrored: the bytes 0x80 and 0x01 are one key when read as mirrors of
  // each other, and DES ignores each byte's lowest bit, so 0x01 and 0x00
  // are one key before mirroring and two after.
  EXPECT_NE(*vnc_password_response(std::string(1, '\x01'), challenge), *vnc_password_response("", challenge));
  EXPECT_EQ(*vnc_password_response(std::string(1, '\x80'), challenge), *vnc_password_response("", challenge));
  // ECB: two equal halves of the challenge give two equal halves.
  const std::array<std::uint8_t, 16> twice{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  auto halves = *vnc_password_response("pw", twice);
  EXPECT_TRUE(std::equal(halves.begin(), halves.begin() + 8, halves.begin() + 8));
}

TEST(ArdResponse, ChecksCredentialsAndParametersBeforeAnyExchange) {
  const Bytes p = hex(kModp2);
  const Bytes x = pad_to_length(Bytes{5}, p.size());
  const Bytes y = pad_to_length(Bytes{9}, p.size());
  struct Case {
    const char* name;
    std::uint16_t g;
    Bytes prime, server;
    std::string user;
    std::string text;
  };
  const std::string unusable = "VNC protocol error: the server's Diffie-Hellman parameters are unusable";
  const std::string too_long = "VNC protocol error: Apple Remote Desktop takes a user name and password of at most 63 bytes";
  // A 1024-bit prime whose (p - 1) / 2 is even.
  const Bytes not_safe = hex(
      "CC1D8E8B520DDE834E82330D333EA6E81C3976606178FA2FFC24EC822854212E13E3670B4337F3B7461D1170CCFF69F9"
      "24BE3F54246978321357A8A57A4881E7E6EEFC58309BCAD833BE8C443B4A47F5E8F11455DA260BDA14B143B0F5CDCEF6"
      "B0F9CB84DD80F60501C0279E393F1715FEA0488151DF11F730F40EA438BB0BD1");
  ASSERT_TRUE(*is_probable_prime(not_safe));
  const std::vector<Case> cases = {
      {"user of 64 bytes", 2, p, y, std::string(64, 'u'), too_long},
      {"1023-bit prime", 2, hex("7" + kModp2.substr(1)), y, "u", unusable},
      {"generator 1", 1, p, y, "u", unusable},
      {"server key 0", 2, p, pad_to_length({}, p.size()), "u", unusable},
      {"server key 1", 2, p, pad_to_length(Bytes{1}, p.size()), "u", unusable},
      {"server key p - 1", 2, p, minus(p, 1), "u", unusable},
      {"prime that is not safe", 2, not_safe, y, "u", unusable},
  };
  for (const auto& c : cases) {
    auto r = ard_response(c.g, c.prime, c.server, x, c.user, "pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // 63 bytes fit (the field still ends in a zero); the answer is 128 + L.
  auto fits = ard_response(2, p, y, x, std::string(63, 'u'), std::string(63, 'p'));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 128 + p.size());
  // The public key is g^x: 2^5 = 32, sent as exactly L bytes.
  EXPECT_EQ(Bytes(fits->begin() + 128, fits->end()), pad_to_length(Bytes{32}, p.size()));
}

TEST(MillerRabin, TellsSmallAndLargePrimesFromComposites) {
  struct Case {
    Bytes n;
    bool prime;
  };
  const std::vector<Case> cases = {
      {Bytes{}, false},          {Bytes{1}, false},    {Bytes{2}, true},   {Bytes{3}, true},
      {Bytes{4}, false},         {Bytes{5}, true},     {Bytes{9}, false},  {Bytes{0xFB}, true},  // 251
      {Bytes{0xFD}, false},                                                                       // 11 * 23
      {Bytes{0x02, 0x31}, false},                                                                 // 561, Carmichael
      {hex(kModp2), true},       {minus(hex(kModp2), 2), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = is_probable_prime(cases[i].n);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, cases[i].prime) << "case " << i;
  }
}

TEST(DhHelpers, RangeAndPadding) {
  const Bytes p{0x17};  // 23
  EXPECT_FALSE(dh_value_in_range(Bytes{1}, p));
  EXPECT_TRUE(dh_value_in_range(Bytes{2}, p));
  EXPECT_TRUE(dh_value_in_range(Bytes{21}, p));
  EXPECT_FALSE(dh_value_in_range(Bytes{22}, p));
  EXPECT_EQ(pad_to_length(Bytes{1, 2}, 4), (Bytes{0, 0, 1, 2}));
  EXPECT_EQ(pad_to_length(Bytes{1, 2, 3}, 2), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace quv::vnc
