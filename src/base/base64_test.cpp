/*
 * Checks the encoder against fixed pairs, from empty input to tails of one and two bytes.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace velmoran {
namespace {

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
  // The explicit length 3 keeps the final zero byte, which a plain literal would lose.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (auto [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace velmoran
