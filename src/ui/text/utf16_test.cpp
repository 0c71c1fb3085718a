#include "ui/text/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::ui::text {
namespace {

TEST(Utf16, OffsetsBothWaysAcrossSurrogatesAndMarks) {
  // a, é as e + combining accent (1 + 2 bytes, 2 units), 😀 (4 bytes, 2 units), z.
  const std::string text = "ae\u0301\U0001F600z";
  struct Case {
    std::size_t bytes, units;
  } boundaries[] = {{0, 0}, {1, 1}, {2, 2}, {4, 3}, {8, 5}, {9, 6}};
  for (const auto& c : boundaries) {
    EXPECT_EQ(utf16_offset(text, c.bytes), c.units) << c.bytes;
    EXPECT_EQ(byte_offset_from_utf16(text, c.units), c.bytes) << c.units;
  }
  EXPECT_EQ(utf16_length(text), 6u);
  EXPECT_EQ(byte_offset_from_utf16(text, 4), 8u);  // inside the surrogate pair: after the emoji
  EXPECT_EQ(byte_offset_from_utf16(text, 60), text.size());
  EXPECT_EQ(utf16_offset(text, 6), 3u);  // inside the emoji's bytes: not yet begun
  EXPECT_EQ(utf16_offset(text, 60), 6u);
  EXPECT_EQ(utf16_length(""), 0u);
}

}  // namespace
}  // namespace velmoran::ui::text
