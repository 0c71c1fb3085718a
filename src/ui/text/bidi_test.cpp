#include "ui/text/bidi.hpp"

#include <gtest/gtest.h>
#include <unicode/ubidi.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "ui/text/utf16.hpp"

namespace velmoran::ui::text {
namespace {

// ICU's levels, one a code point, and its paragraph level.
std::pair<std::vector<std::uint8_t>, std::uint8_t> icu_levels(std::string_view text) {
  std::vector<UChar> units;
  std::vector<std::size_t> first_unit;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = velmoran::text::next_code_point(text, i);
    first_unit.push_back(units.size());
    char16_t pair[2];
    units.insert(units.end(), pair, pair + put_utf16(cp, pair));
  }
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_open();
  ubidi_setPara(bidi, units.data(), static_cast<std::int32_t>(units.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
  const UBiDiLevel* levels = ubidi_getLevels(bidi, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<std::uint8_t> out;
  for (const std::size_t u : first_unit) out.push_back(levels[u]);
  const std::uint8_t paragraph = ubidi_getParaLevel(bidi);
  ubidi_close(bidi);
  return {out, paragraph};
}

TEST(SimpleBidi, AgreesWithIcuOnMixedLetterLines) {
  // Letters of both directions, spaces, punctuation and symbols, in
  // random lines of 1 to 40 pieces.
  const char* pieces[] = {"a", "Z", "\u00E9", "\u4E2D", "\u043C", "\u0633", "\u0644\u0627", "\u05E9",
                          " ", "  ", "!", ",", ".", "-", "+", "#", "$", "%", "/", ":", "<", ">", "=", "*",
                          "\U0001F600", "\U0001F3FD", "\u00A0", "\u2013", "\"", "'", "\uFFFD", "bad\xC3",
                          "\u200E", "\u200F", "\u061C"};  // the directional marks are letters
  std::mt19937 rng(5);
  std::vector<std::uint8_t> levels;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::size_t k = 1 + rng() % 40; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    const auto level = simple_bidi_levels(text, levels);
    ASSERT_TRUE(level.has_value()) << text;
    const auto [expected, paragraph] = icu_levels(text);
    ASSERT_EQ(*level, paragraph) << text;
    ASSERT_EQ(levels, expected) << text;
  }
}

TEST(SimpleBidi, LeavesToIcuWhatNeedsMoreRules) {
  const char* cases[] = {
      "\u0633 1 a",          // a European digit
      "\u0633 \u0661",       // an Arabic-Indic digit
      "a (\u0633) b",        // paired brackets
      "\u0633\u064E",        // a combining mark
      "a\u200D\u0633",       // a joiner
      "a\t\u0633",           // a segment separator
      "\u202Ba\u202C",       // an explicit embedding
      "\u2067\u0633\u2069",  // an isolate
  };
  std::vector<std::uint8_t> levels;
  for (const char* text : cases) EXPECT_FALSE(simple_bidi_levels(text, levels).has_value()) << text;
}

}  // namespace
}  // namespace velmoran::ui::text
