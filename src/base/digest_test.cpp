#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmoran::digest {
namespace {

// Every byte value against printf's digits, and the writer keeps to its
// 2 * size bytes: ids are written into the middle of larger buffers.
TEST(Hex, WritesTwoLowerCaseDigitsForEveryByteAndNothingPastThem) {
  std::string all_bytes, expected;
  for (int b = 0; b < 256; ++b) {
    all_bytes.push_back(static_cast<char>(b));
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    expected += two;
  }
  EXPECT_EQ(hex(all_bytes), expected);

  struct Case {
    std::string bytes;
    std::string digits;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x0f\xf0", "0ff0"},
      {"\xde\xad\xbe\xef\x01", "deadbeef01"},
      // Longer than a short string holds, shorter than twice that: the
      // size a string grows to is then not the size asked for.
      {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
      {std::string(12, '\x7f'), "7f7f7f7f7f7f7f7f7f7f7f7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.bytes), c.digits);
    std::string buffer(c.digits.size() + 4, '#');
    char* end = hex_into(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), buffer.data() + 2);
    EXPECT_EQ(end, buffer.data() + 2 + c.digits.size());
    EXPECT_EQ(buffer, "##" + c.digits + "##");
  }
}

}  // namespace
}  // namespace velmoran::digest
