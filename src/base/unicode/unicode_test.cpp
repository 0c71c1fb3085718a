#include "base/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace velmoran::text {
namespace {

TEST(Text, FullCaseMappingAndCharacterClassesByIcu) {
  struct Case {
    std::string text, full;
  } cases[] = {
      {"Save AS", "save as"},
      // U+0130: the simple mapping keeps one character, the full one adds
      // the combining dot above.
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},
      {"A\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_full_lower(c.text), c.full) << c.text;
  EXPECT_NE(unicode_lower("\xc4\xb0"), unicode_full_lower("\xc4\xb0"));
  // Upper case: U+00DF and U+FB01 each become two letters, U+0390 three
  // characters; the simple mapping keeps each one.
  const Case upper[] = {
      {"save as", "SAVE AS"},
      {"\xc3\x9f", "SS"},
      {"\xef\xac\x81", "FI"},
      {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},
      {"\xc3\xa9\xff", "\xc3\x89\xef\xbf\xbd"},
  };
  for (const auto& c : upper) EXPECT_EQ(unicode_full_upper(c.text), c.full) << c.text;
  EXPECT_EQ(unicode_upper("\xc3\x9f"), "\xc3\x9f");
  for (char32_t cp : {U'a', U'Z', U'7', U'\u00e9', U'\u0663', U'\u2167', U'\u00bd', U'\u4e2d'}) {
    EXPECT_TRUE(unicode_alphanumeric(cp)) << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {U' ', U'-', U'_', U'.', U'\u2026', U'\U0001F600'}) {
    EXPECT_FALSE(unicode_alphanumeric(cp)) << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
}  // namespace velmoran::text
