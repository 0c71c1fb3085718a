#include "ui/text/segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmoran::ui::text {
namespace {

std::vector<std::size_t> all(const Segmenter& s, std::size_t size) {
  std::vector<std::size_t> out{0};
  while (out.back() < size) out.push_back(s.following(out.back()));
  return out;
}

TEST(Segment, GraphemeClustersStepAsOne) {
  struct Case {
    std::string text;
    std::vector<std::size_t> boundaries;
  } cases[] = {
      {"ab", {0, 1, 2}},
      {"e\u0301x", {0, 3, 4}},                                                   // a combining accent
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {0, 8, 16}},                  // two flags
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", {0, 18, 19}},               // a ZWJ family
      {"\U0001F44B\U0001F3FD\r\n", {0, 8, 10}},                                  // a skin tone; CR LF
      {"", {0}},
  };
  for (const auto& c : cases) {
    Segmenter s(Boundaries::grapheme, c.text);
    EXPECT_EQ(all(s, c.text.size()), c.boundaries) << c.text;
    // Stepping back visits the same boundaries.
    std::vector<std::size_t> back{c.text.size()};
    while (back.back() > 0) back.push_back(previous_grapheme_boundary(c.text, back.back()));
    std::ranges::reverse(back);
    EXPECT_EQ(back, c.boundaries) << c.text;
    for (std::size_t i = 0; i + 1 < c.boundaries.size(); ++i) {
      EXPECT_EQ(next_grapheme_boundary(c.text, c.boundaries[i]), c.boundaries[i + 1]);
    }
  }
  // From inside a cluster, both ways reach its ends.
  std::string accent = "e\u0301x";
  EXPECT_EQ(next_grapheme_boundary(accent, 1), 3u);
  EXPECT_EQ(previous_grapheme_boundary(accent, 2), 0u);
  EXPECT_EQ(next_grapheme_boundary(accent, 99), accent.size());
  EXPECT_EQ(previous_grapheme_boundary(accent, 0), 0u);
}

TEST(Segment, OneGraphemeAnswersAsIcu) {
  struct Case {
    std::string text;
    bool one;
  } cases[] = {
      {"a", true},
      {"ab", false},
      {"e\u0301\u0302", true},                                            // two accents
      {"\U0001F44B\U0001F3FD", true},                                    // a skin tone
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", true},              // a ZWJ family
      {"\U0001F468\u0301\u200D\U0001F469", true},                        // an extender before the joiner
      {"\U0001F468\u0903\u200D\U0001F469", false},                       // a spacing mark before it
      {"a\u200D\U0001F469", false},                                      // a joiner after no pictograph
      {"\U0001F1E9\U0001F1EA", true},                                    // a flag
      {"\U0001F1E9\U0001F1EA\U0001F1EB", false},                         // a flag and half of one
      {"\u0644\u0627", false},                                           // lam-alef: two letters
      {"\u0915\u093F", true},                                            // a spacing vowel sign
      {"\u1100\u1161", true},                                            // Hangul jamo
      {"\r\n", true},
      {"\x01\u0301", false},                                             // nothing joins a control
      {"\u0600a", true},                                                 // a prepended mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_grapheme(c.text), c.one) << c.text;
    EXPECT_EQ(next_grapheme_boundary(c.text, 0) >= c.text.size(), c.one) << "ICU disagrees on " << c.text;
  }
}

TEST(Segment, WordSegmentsForWordSelection) {
  std::string text = "one two,  three";
  Segmenter words(Boundaries::word, text);
  struct Case {
    std::size_t offset;
    std::pair<std::size_t, std::size_t> segment;
  } cases[] = {
      {0, {0, 3}},    {2, {0, 3}},    {3, {3, 4}},      // the one space between words
      {5, {4, 7}},    {7, {7, 8}},    {8, {8, 10}},     // a comma alone; two spaces together
      {12, {10, 15}}, {15, {10, 15}}, {99, {10, 15}},  // at or past the end: the last word
  };
  for (const auto& c : cases) EXPECT_EQ(words.segment_at(c.offset), c.segment) << c.offset;
  EXPECT_EQ(Segmenter(Boundaries::word, "").segment_at(0), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_TRUE(words.is_boundary(4));
  EXPECT_FALSE(words.is_boundary(5));
  EXPECT_EQ(words.preceding(6), 4u);
}

TEST(Segment, LineBreakOpportunities) {
  std::string text = "wrap here, well-known \u4E2D\u6587";
  Segmenter lines(Boundaries::line, text);
  EXPECT_EQ(all(lines, text.size()), (std::vector<std::size_t>{0, 5, 11, 16, 22, 25, 28}));
  // Asked out of order, after moves back and tests of offsets.
  struct Step {
    std::size_t offset, following;
  } steps[] = {{22, 25}, {5, 11}, {11, 16}, {0, 5}, {27, 28}, {16, 22}};
  for (const auto& step : steps) EXPECT_EQ(lines.following(step.offset), step.following) << step.offset;
  EXPECT_EQ(lines.preceding(13), 11u);
  EXPECT_EQ(lines.following(11), 16u);
  EXPECT_FALSE(lines.is_boundary(12));
  EXPECT_EQ(lines.following(11), 16u);
  EXPECT_EQ(lines.following(5), 11u);
}

TEST(Segment, LineBreaksAgreeAtEveryOffsetWhateverTheEncodingIcuReads) {
  // The first segmenter alive on a thread reads a UTF-16 copy of the
  // text, one made meanwhile reads the UTF-8: at every offset, inside
  // characters too, both must answer alike.
  const std::string texts[] = {
      "plain ascii, with-hyphens and (brackets) 12.5%",
      "caf\u00E9 \u4E2D\u6587\u6587 na\u00EFve",
      "done \U0001F600 \U0001F44B\U0001F3FD thanks \U0001F468\u200D\U0001F469",
      "\u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645 abc",
      "e\u0301 \u0915\u094D\u0937 \uFFFD end",
      "bad\xC3( \xE2\x82 x\xF0\x9F\x98 \xFF tail",  // not well-formed UTF-8
  };
  for (const std::string& text : texts) {
    Segmenter copy(Boundaries::line, text);
    Segmenter direct(Boundaries::line, text);
    for (std::size_t at = 0; at <= text.size() + 1; ++at) {
      EXPECT_EQ(copy.following(at), direct.following(at)) << text << " following " << at;
      EXPECT_EQ(copy.preceding(at), direct.preceding(at)) << text << " preceding " << at;
      EXPECT_EQ(copy.is_boundary(at), direct.is_boundary(at)) << text << " boundary " << at;
    }
    EXPECT_EQ(all(copy, text.size()), all(direct, text.size())) << text;
  }
}

TEST(Segment, WordClassesByFirstCharacter) {
  struct Case {
    std::string cluster;
    WordClass want;
  } cases[] = {
      {"\n", WordClass::line_break}, {"\r", WordClass::line_break},   {" ", WordClass::blank},
      {"\t", WordClass::blank},      {"\u00A0", WordClass::blank},     {"\u3000", WordClass::blank},
      {"a", WordClass::word},        {"\u00E9", WordClass::word},      {"\u4E2D", WordClass::word},
      {"7", WordClass::word},        {"\u00BD", WordClass::word},      {"_", WordClass::word},
      {".", WordClass::other},       {"\U0001F600", WordClass::other}, {"", WordClass::other},
      {"e\u0301", WordClass::word},
  };
  for (const auto& c : cases) EXPECT_EQ(word_class(c.cluster), c.want) << c.cluster;
}

}  // namespace
}  // namespace velmoran::ui::text
