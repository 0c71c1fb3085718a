#include "ui/text/wrapped_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/text/segment.hpp"
#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::text {
namespace {

constexpr float kLineHeight = 20;

std::shared_ptr<const ShapedLine> shape(std::string_view text) {
  TextRun r{text.size(), Font{"Lilex"}, 16, {}};
  return std::make_shared<const ShapedLine>(test::text_system().shape_line(text, std::span(&r, 1)));
}

// Lilex is monospaced: a width of n characters.
float chars(float n) { return n * shape("x")->width(); }

std::vector<std::size_t> boundaries(const WrappedLine& w) {
  return {w.wrap_boundaries().begin(), w.wrap_boundaries().end()};
}

TEST(Wrapping, BreaksWhereIcuAllowsIt) {
  struct Case {
    const char* text;
    float width;  // in characters
    std::vector<std::size_t> boundaries;
  } cases[] = {
      {"hello world foo", 100, {}},
      {"hello world foo", 13, {12}},                  // "hello world " fits; its space hangs
      {"hello world foo", 10, {6}},                   // "hello world" would not fit
      {"hello world foo", 5, {6, 12}},
      {"ab can't", 7, {3}},                           // no break after the apostrophe
      {"well-known fact", 7, {5, 11}},                // a break after the hyphen
      {"abcdefghij", 4, {4, 8}},                      // one word wider than the row breaks anywhere
      {"trailing      ", 8, {}},                      // white space hangs past the end
  };
  for (const auto& c : cases) {
    auto w = WrappedLine::wrap(shape(c.text), chars(c.width));
    EXPECT_EQ(boundaries(w), c.boundaries) << c.text << " at " << c.width;
    EXPECT_EQ(w.rows().size(), c.boundaries.size() + 1) << c.text;
    EXPECT_LE(w.width(), chars(c.width) + 0.01f) << c.text;
  }
  EXPECT_EQ(WrappedLine::wrap(shape("hello world"), std::nullopt).rows().size(), 1u);

  // Ideographs break between any two.
  const float ideograph = shape("\u4E2D")->width();
  auto cjk = WrappedLine::wrap(shape("\u4E2D\u6587\u5B57\u4E2D\u6587"), 2.5f * ideograph);
  EXPECT_EQ(boundaries(cjk), (std::vector<std::size_t>{6, 12}));
}

TEST(Wrapping, PositionsRoundTripOnEveryBoundaryAcrossRows) {
  const char* texts[] = {
      "the quick brown fox jumps over the lazy dog again and again",
      "e\u0301te\u0301 \U0001F600 \u4E2D\u6587\u5B57 wrap \U0001F1E9\U0001F1EA flags and words",
      "\u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645 \u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645 "
      "\u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645",
  };
  for (const char* text : texts) {
    auto w = WrappedLine::wrap(shape(text), chars(10));
    ASSERT_GE(w.rows().size(), 3u) << text;
    std::string_view t = text;
    for (std::size_t i = 0; i <= t.size(); i = i == t.size() ? i + 1 : next_grapheme_boundary(t, i)) {
      Point p = w.position_for_index(i, kLineHeight);
      EXPECT_EQ(w.closest_index_for_position(p, kLineHeight), i) << text << " at " << i;
    }
  }
}

TEST(Wrapping, AnIndexAtAWrapBeginsTheNextRow) {
  auto w = WrappedLine::wrap(shape("hello world foo"), chars(13));
  ASSERT_EQ(boundaries(w), std::vector<std::size_t>{12});
  EXPECT_EQ(w.position_for_index(12, kLineHeight), (Point{0, kLineHeight}));
  EXPECT_NEAR(w.position_for_index(15, kLineHeight).x, chars(3), 1e-3);
  EXPECT_NEAR(w.position_for_index(5, kLineHeight).x, chars(5), 1e-3);
  EXPECT_FLOAT_EQ(w.height(kLineHeight), 2 * kLineHeight);

  // The hanging space does not count into the width.
  EXPECT_NEAR(w.width(), chars(11), 1e-3);

  // Right of a wrapped row lands before its hanging space, not on the
  // next row; above and below land in the first and last rows.
  EXPECT_EQ(w.closest_index_for_position({chars(40), 5}, kLineHeight), 11u);
  EXPECT_EQ(w.closest_index_for_position({chars(1), -30}, kLineHeight), 1u);
  EXPECT_EQ(w.closest_index_for_position({chars(40), 500}, kLineHeight), 15u);

  EXPECT_EQ(w.index_for_position({chars(1.5f), kLineHeight + 5}, kLineHeight), 13u);
  EXPECT_EQ(w.index_for_position({chars(5), kLineHeight + 5}, kLineHeight), std::nullopt);
  EXPECT_EQ(w.index_for_position({chars(1), -1}, kLineHeight), std::nullopt);
}

}  // namespace
}  // namespace velmoran::ui::text
