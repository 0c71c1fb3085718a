#include "ui/text/text_system.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "base/threads.hpp"
#include "ui/text/segment.hpp"
#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::text {
namespace {

TextRun run(std::size_t len, std::string family = "Lilex", float size = 16) {
  return {len, Font{std::move(family)}, size, {}};
}

ShapedLine shape(std::string_view text, std::string family = "Lilex", FontFeatures features = {}) {
  TextRun r = run(text.size(), std::move(family));
  r.font.features = std::move(features);
  return test::text_system().shape_line(text, std::span(&r, 1));
}

std::vector<std::uint32_t> glyph_ids(const ShapedLine& line) {
  std::vector<std::uint32_t> ids;
  for (const auto& r : line.runs()) {
    for (const auto& g : r.glyphs) ids.push_back(g.id);
  }
  return ids;
}

std::vector<std::string> faces(const ShapedLine& line) {
  std::vector<std::string> out;
  for (const auto& r : line.runs()) out.push_back(test::text_system().fonts().face_family(r.face));
  return out;
}

std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
  std::vector<std::size_t> out{0};
  while (out.back() < text.size()) out.push_back(next_grapheme_boundary(text, out.back()));
  return out;
}

TEST(Shaping, LigaturesAndContextualAlternatesStayOffUnlessAsked) {
  struct Case {
    const char* text;
    const char* family;
    const char* feature;
  } cases[] = {
      {"fi", "DejaVu Sans", "liga"},  // DejaVu joins f and i into one glyph
      {"->", "Lilex", "calt"},        // Lilex draws an arrow across both
  };
  for (const auto& c : cases) {
    auto off = shape(c.text, c.family);
    // Each character alone gives the glyph it shows by default.
    std::vector<std::uint32_t> apart;
    for (char ch : std::string_view(c.text)) apart.push_back(glyph_ids(shape(std::string(1, ch), c.family))[0]);
    EXPECT_EQ(glyph_ids(off), apart) << c.text;

    auto on = shape(c.text, c.family, FontFeatures().set(c.feature, 1));
    EXPECT_NE(glyph_ids(on), apart) << c.text << " with " << c.feature << " on";
  }
}

TEST(Shaping, ArabicJoinsRightToLeft) {
  const std::string word = "\u0633\u0645\u0643";  // سمك: three letters that join
  auto line = shape(word, "DejaVu Sans");
  ASSERT_EQ(line.runs().size(), 1u);
  const auto& r = line.runs()[0];
  EXPECT_TRUE(r.rtl());
  EXPECT_TRUE(line.rtl());
  // Joined forms differ from the letters standing alone.
  std::vector<std::uint32_t> isolated;
  for (std::size_t i = 0; i < word.size(); i += 2) isolated.push_back(glyph_ids(shape(word.substr(i, 2), "DejaVu Sans"))[0]);
  std::vector<std::uint32_t> joined = glyph_ids(line);
  std::ranges::reverse(joined);  // glyphs come in visual order
  ASSERT_EQ(joined.size(), isolated.size());
  for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_NE(joined[i], isolated[i]) << i;
  // The first letter is drawn rightmost: its caret sits at the right edge,
  // the end's at the left.
  EXPECT_FLOAT_EQ(line.x_for_index(0), line.width());
  EXPECT_FLOAT_EQ(line.x_for_index(word.size()), 0);
  EXPECT_GT(line.x_for_index(2), line.x_for_index(4));
}

TEST(Shaping, MixedDirectionsKeepEachRunInItsOrder) {
  const std::string text = "ab \u0633\u0644\u0627\u0645 cd";
  auto line = shape(text, "DejaVu Sans");
  EXPECT_FALSE(line.rtl());
  const std::size_t arabic = 3, after = arabic + 8 + 1;  // "cd" starts after the space
  EXPECT_FLOAT_EQ(line.x_for_index(0), 0);
  // The Arabic word's first letter sits at its right end, next to " cd".
  EXPECT_GT(line.x_for_index(arabic), line.x_for_index(arabic + 6));
  EXPECT_LT(line.x_for_index(arabic), line.x_for_index(after));
  EXPECT_GT(line.x_for_index(arabic + 6), line.x_for_index(2));
}

TEST(Shaping, FallbackFacesForCjkAndEmoji) {
  struct Case {
    const char* text;
    std::vector<std::string> faces;
  } cases[] = {
      {"a\u4E2D\u6587b", {"Lilex", "WenQuanYi Micro Hei", "Lilex"}},
      {"ok \U0001F600", {"Lilex", "Noto Color Emoji"}},
      {"\u2764 \u2764\uFE0F", {"DejaVu Sans", "Lilex", "Noto Color Emoji"}},  // text, then emoji presentation
      // A family of four joined by ZWJ, a flag and a skin tone: one face each.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F1E9\U0001F1EA\U0001F44B\U0001F3FD",
       {"Noto Color Emoji"}},
      {"e\u0301", {"Lilex"}},  // a combining accent stays with its letter
      {"ae\u0332", {"Lilex", "DejaVu Sans"}},  // a mark Lilex lacks takes its letter along
  };
  for (const auto& c : cases) EXPECT_EQ(faces(shape(c.text)), c.faces) << c.text;

  // The joined family is one glyph, one caret stop.
  auto family = shape("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
  EXPECT_EQ(glyph_ids(family).size(), 1u);
  EXPECT_EQ(family.closest_index_for_x(family.width() * 0.4f), 0u);
}

TEST(Shaping, RunsCarryStyleAndAreRepairedToTheText) {
  std::string text = "ab\u00e9cd";  // é takes two bytes, at 2 and 3
  TextRun small = run(3), big = run(100, "Lilex", 32);  // the first ends inside é
  small.colour = {255, 0, 0, 255};
  TextRun runs[] = {small, big};
  auto line = test::text_system().shape_line(text, runs);
  ASSERT_EQ(line.runs().size(), 2u);
  EXPECT_EQ(line.runs()[0].end, 4u);  // moved past é
  EXPECT_EQ(line.runs()[0].colour, (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(line.runs()[1].end, text.size());
  EXPECT_FLOAT_EQ(line.runs()[1].size, 32);
  EXPECT_GT(line.ascent(), test::text_system().fonts().metrics(test::text_system().fonts().font_id({"Lilex"}), 16).ascent);

  // Text past the runs keeps the last run's style.
  TextRun one = run(1);
  auto longer = test::text_system().shape_line("abc", std::span(&one, 1));
  EXPECT_EQ(longer.runs().back().end, 3u);
}

TEST(Shaping, TabsAreFourSpacesAndControlsTakeNoRoom) {
  float space = shape(" ").width();
  EXPECT_FLOAT_EQ(shape("\t").width(), 4 * space);
  EXPECT_FLOAT_EQ(shape("a\rb").width(), shape("ab").width());
  EXPECT_EQ(faces(shape("a\tb\r")), std::vector<std::string>{"Lilex"});
}

TEST(Shaping, IndexAndXRoundTripOnEveryGraphemeBoundary) {
  const char* texts[] = {
      "plain ascii text",
      "e\u0301te\u0301 cafe\u0301",                       // combining accents
      "a\u4E2D\u6587 \U0001F600 \U0001F1E9\U0001F1EA z",  // CJK, emoji, a flag
      "\u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645",  // Arabic, right to left
      "f\u0131 \u0416\u0436 \u03A9",                 // several subsets of Lilex
  };
  for (const char* text : texts) {
    auto line = shape(text, "Lilex");
    for (std::size_t i : grapheme_boundaries(text)) {
      EXPECT_EQ(line.closest_index_for_x(line.x_for_index(i)), i) << text << " at " << i;
    }
    EXPECT_EQ(line.closest_index_for_x(-50), line.rtl() ? std::strlen(text) : 0u) << text;
    EXPECT_EQ(line.closest_index_for_x(line.width() + 50), line.rtl() ? 0u : std::strlen(text)) << text;
  }
}

// Every caret's x, then the offset nearest to x across the line.
std::vector<float> positions(const ShapedLine& line) {
  std::vector<float> out;
  for (std::size_t i : grapheme_boundaries(line.text())) out.push_back(line.x_for_index(i));
  for (float x = -5; x < line.width() + 5; x += 1.5f) {
    out.push_back(static_cast<float>(line.closest_index_for_x(x)));
    out.push_back(static_cast<float>(line.index_for_x(x).value_or(999)));
  }
  return out;
}

TEST(Shaping, PositionsAnswerAlikeAfterMovesAndFromManyThreads) {
  struct Case {
    const char* text;
    const char* family;
    FontFeatures features;
  } cases[] = {
      {"plain ascii text", "Lilex", {}},
      {"fi fl office", "DejaVu Sans", FontFeatures().set("liga", 1)},  // carets inside ligatures
      {"ab \u0633\u0644\u0627\u0645 cd \u05E9\u05DC\u05D5\u05DD 12", "Lilex", {}},  // both directions
  };
  for (const auto& c : cases) {
    const auto want = positions(shape(c.text, c.family, c.features));
    // The row follows its line when the line moves before any question.
    ShapedLine moved = shape(c.text, c.family, c.features);
    ShapedLine other(std::move(moved));
    EXPECT_EQ(positions(other), want) << c.text;
    ShapedLine assigned = shape("x");
    assigned = std::move(other);
    EXPECT_EQ(positions(assigned), want) << c.text;
    // Threads asking a fresh line at once all get the same answers.
    const ShapedLine shared = shape(c.text, c.family, c.features);
    std::vector<std::vector<float>> got(8);
    threads::run_shares("text-test", 8, [&](unsigned i) { got[i] = positions(shared); });
    for (const auto& g : got) EXPECT_EQ(g, want) << c.text;
  }
}

TEST(Shaping, LigatureCaretsSplitTheGlyph) {
  auto line = shape("fi", "DejaVu Sans", FontFeatures().set("liga", 1));
  ASSERT_EQ(glyph_ids(line).size(), 1u);
  EXPECT_FLOAT_EQ(line.x_for_index(1), line.width() / 2);
  EXPECT_EQ(line.closest_index_for_x(line.width() * 0.45f), 1u);
  EXPECT_EQ(line.index_for_x(line.width() * 0.9f), 0u);
  EXPECT_EQ(line.index_for_x(line.width() + 1), std::nullopt);
}

TEST(Shaping, EmptyLineHasTheFontsHeight) {
  TextRun r = run(0);
  auto line = test::text_system().shape_line("", std::span(&r, 1));
  EXPECT_EQ(line.width(), 0);
  EXPECT_GT(line.ascent(), 0);
  EXPECT_EQ(line.closest_index_for_x(10), 0u);
  EXPECT_EQ(line.x_for_index(0), 0);
}

}  // namespace
}  // namespace velmoran::ui::text
