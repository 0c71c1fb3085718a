/*
 * Runs the text model and the word and image-chip helpers without a window. Grapheme and word
 * breaks are compared with the Unicode test tables installed on the system, the rest with small
 * tables of cases or short sequences of edits. Time is passed in by hand from kStart, so the
 * grouping of undo steps does not depend on how fast the tests run.
 */
#include "desktop/input/text_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/text.hpp"

namespace velmoran::desktop::input {
namespace {

using namespace std::chrono_literals;

const TextModel::Instant kStart{};

// ---- the Unicode tables: every break both ways ----

struct BreakCase {
  std::string text;
  std::vector<std::size_t> breaks;  // byte offsets, 0 and the end included
  // The table's own line, kept so that a failed expectation can name it.
  std::string line;
};

std::vector<BreakCase> read_break_test(const std::string& path) {
  std::ifstream in(path);
  std::vector<BreakCase> out;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    const std::string body = line.substr(0, line.find('#'));
    if (body.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream words(body);
    BreakCase c;
    c.line = line;
    std::string w;
    while (words >> w) {
      if (w == "\u00f7") {
        c.breaks.push_back(c.text.size());
      } else if (w != "\u00d7") {
        text::append_utf8(c.text, char32_t(std::stoul(w, nullptr, 16)));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

constexpr const char* kUnicodeAux = "/usr/share/unicode/auxiliary/";

TEST(TextInputModel, GraphemeMotionFollowsEveryBreakOfTheUnicodeTable) {
  const auto cases = read_break_test(std::string(kUnicodeAux) + "GraphemeBreakTest.txt");
  // With no cases the loop below would pass without checking anything, so a missing table has to
  // fail here.
  ASSERT_GT(cases.size(), 100u) << "the unicode-data package is missing";
  TextModel t(false);
  for (const auto& c : cases) {
    t.restore({c.text, {0, 0}, false});
    // Neighbouring breaks are tried in both directions. Writing k + 1 on the left avoids the wrap
    // that size() - 1 would have on an empty list.
    for (std::size_t k = 0; k + 1 < c.breaks.size(); ++k) {
      EXPECT_EQ(t.next_boundary(c.breaks[k]), c.breaks[k + 1]) << c.line;
      EXPECT_EQ(t.previous_boundary(c.breaks[k + 1]), c.breaks[k]) << c.line;
    }
  }
}

TEST(TextInputModel, WordRangesFollowEveryBreakOfTheUnicodeTable) {
  const auto cases = read_break_test(std::string(kUnicodeAux) + "WordBreakTest.txt");
  ASSERT_GT(cases.size(), 100u) << "the unicode-data package is missing";
  for (const auto& c : cases) {
    // ICU's root rules, like the locale data they follow, take the colons
    // out of MidLetter: "a:b" is three words there.
    if (c.line.find("003A") != std::string::npos || c.line.find("FE55") != std::string::npos ||
        c.line.find("FF1A") != std::string::npos) {
      continue;
    }
    for (std::size_t k = 0; k + 1 < c.breaks.size(); ++k) {
      // Any character start between two breaks must give the same whole range; offsets inside a
      // character are skipped, as positions lie on character boundaries.
      for (std::size_t i = c.breaks[k]; i < c.breaks[k + 1]; ++i) {
        if (i != c.breaks[k] && (static_cast<unsigned char>(c.text[i]) & 0xC0) == 0x80) continue;
        EXPECT_EQ(word_range_at(c.text, i), (ByteRange{c.breaks[k], c.breaks[k + 1]})) << c.line << " at " << i;
      }
    }
  }
  EXPECT_EQ(word_range_at("", 0), (ByteRange{0, 0}));
  // An offset past the end answers with the last word: 9 in this five-byte text gives 3..5.
  EXPECT_EQ(word_range_at("ab cd", 9), (ByteRange{3, 5}));
}

TEST(TextInputModel, WordMotionStepsOverClassesAndStopsAtLineBreaks) {
  struct Case {
    std::string text;
    std::size_t from;
    std::size_t previous, next;
  };
  // In "one.two  three" the dot is at 3 and the blanks at 7 and 8. Going back from 9 crosses both
  // blanks and "two" to reach 4, while going back from 4 crosses just the dot to 3.
  const std::vector<Case> cases = {
      {"one.two  three", 14, 9, 14},
      {"one.two  three", 9, 4, 14},
      {"one.two  three", 4, 3, 7},
      {"one.two  three", 3, 0, 4},
      {"ab\ncd", 3, 2, 5},         // right after the line break: across it alone
      {"ab  \ncd", 5, 4, 7},       // from a line start whose line above ends in blanks
      {"ab  \ncd", 2, 0, 4},       // blanks forward stop before the line break
      {"a_1 b", 0, 0, 3},          // letters, digits and "_" are one word
      {"x \u00e9t\u00e9", 7, 2, 7},  // accented letters are letters
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(previous_word_start(c.text, c.from), c.previous) << c.text << " from " << c.from;
    EXPECT_EQ(next_word_end(c.text, c.from), c.next) << c.text << " from " << c.from;
  }
}

TEST(TextInputModel, ImageChips) {
  // Openings without a number and a closing bracket are passed over: the one at 43 is cut off by
  // another at 50, and the chip is found from there to 59.
  EXPECT_EQ(find_image_chips("a [image-12] b [image-x] [image-] [image-3 [image-[image-1]"),
            (std::vector<ByteRange>{{2, 12}, {50, 59}}));
  struct Case {
    std::string chip;
    std::optional<std::uint32_t> number;
  };
  // A plus sign before digits is accepted and a minus is not. The largest number is the highest
  // 32-bit value; one more gives none instead of wrapping.
  for (const auto& [chip, number] : std::vector<Case>{{"[image-+7]", 7},
                                                      {"[image-7]", 7},
                                                      {"[image--1]", std::nullopt},
                                                      {"[image-4294967295]", 4294967295u},
                                                      {"[image-4294967296]", std::nullopt},
                                                      {"[image-]", std::nullopt},
                                                      {"[image-+]", std::nullopt}}) {
    EXPECT_EQ(parse_image_chip(chip, {0, chip.size()}), number) << chip;
  }
  // Numbers come in text order, with repeats kept.
  EXPECT_EQ(image_chip_numbers("[image-2] x [image-1] [image-2]"), (std::vector<std::uint32_t>{2, 1, 2}));
}

TEST(TextInputModel, RemovingChipsKeepsTheCaretByTheSameText) {
  TextModel m(false);
  // Both chips and the space after the first go; the caret stays at the end.
  const std::string chips = "a [image-1] b [image-1]";
  // The caret starts at 23. The first call removes ten bytes, matching just the chip that has a
  // space after it, and leaves 13; the second removes nine and leaves 4.
  m.restore({chips, {chips.size(), chips.size()}, false});
  m.remove_occurrences("[image-1] ", kStart);
  m.remove_occurrences("[image-1]", kStart);
  EXPECT_EQ(m.text(), "a b ");
  EXPECT_EQ(m.selected_range(), (ByteRange{4, 4}));
  // A caret inside a removed chip goes to where the chip began.
  m.restore({"x[image-1]\u00e9y", {5, 5}, false});
  m.remove_occurrences("[image-1]", kStart);
  EXPECT_EQ(m.text(), "x\u00e9y");
  EXPECT_EQ(m.selected_range(), (ByteRange{1, 1}));
}

// ---- the history and the changes a layout takes, without a window ----

TEST(TextInputModel, UndoGroupsTheModelsOwnEditsAndRedoesThemBack) {
  using Step = std::function<void(TextModel&, TextModel::Instant&)>;
  // Steps advance the clock by 100 ms, well within the second in which edits may join. The text is
  // captured by value because the step runs after this call has returned.
  const auto type = [](std::string text) {
    return Step([text](TextModel& m, TextModel::Instant& now) { m.replace(std::nullopt, text, now += 100ms); });
  };
  // Together with the next step's 100 ms this makes 1200 ms, enough to split the group.
  const Step wait = [](TextModel&, TextModel::Instant& now) { now += 1100ms; };
  const Step caret_home = [](TextModel& m, TextModel::Instant&) { m.select({0, 0}); };
  const Step erase_back = [](TextModel& m, TextModel::Instant& now) {
    // A failed ASSERT leaves just this lambda, not the whole test.
    ASSERT_TRUE(m.erase_to(m.previous_boundary(m.head()), now += 100ms));
  };
  const Step compose = [](TextModel& m, TextModel::Instant& now) {
    m.compose(std::nullopt, "\u314e", std::nullopt, now += 100ms);
  };
  const Step whole = [](TextModel& m, TextModel::Instant& now) { m.set_text("xyz", now += 100ms); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> undone;  // the text after each undo, newest first
  };
  const std::vector<Case> cases = {
      {"typing joins", {type("a"), type("b"), type(" ")}, {""}},
      {"a pause splits", {type("a"), wait, type("b")}, {"a", ""}},
      {"a selection splits", {type("a"), caret_home, type("b")}, {"a", ""}},
      {"deleting after typing splits, deletions join", {type("a"), type("b"), type("c"), erase_back, erase_back},
       {"abc", ""}},
      {"a composition and its commit are steps of their own",
       {type("a"), compose, type("\ud55c")},
       {"a\u314e", "a", ""}},
      {"a whole text is one step", {type("a"), type("b"), whole}, {"ab", ""}},
  };
  for (const auto& c : cases) {
    TextModel m(false);
    TextModel::Instant now = kStart;
    for (const auto& step : c.steps) step(m, now);
    const std::string last = m.text();
    for (const auto& expected : c.undone) {
      ASSERT_TRUE(m.undo()) << c.name;
      EXPECT_EQ(m.text(), expected) << c.name;
    }
    // The listed texts must be all the steps there are, so one more undo has to fail.
    EXPECT_FALSE(m.undo()) << c.name;
    while (m.redo()) {
    }
    EXPECT_EQ(m.text(), last) << c.name;
  }
  // Neither a text put back nor a secret keeps any.
  TextModel put_back(false);
  // Gives the model a step, so that restore has something to drop.
  put_back.replace(std::nullopt, "a", kStart);
  put_back.restore({"b", {1, 1}, false});
  EXPECT_TRUE(put_back.undo_stack().empty());
  TextModel secret(true, true);
  // The model is masked from its construction, so push_undo returns before it stores the typed
  // text.
  secret.replace(std::nullopt, "a", kStart);
  EXPECT_FALSE(secret.undo());
}

TEST(TextInputModel, ChangesCountFromTheLayoutLastStored) {
  TextModel m(false);
  m.replace(std::nullopt, "abc", kStart);
  const std::uint64_t laid = m.revision();
  m.mark_laid(laid);
  EXPECT_EQ(m.change_since(laid), (TextChange{}));
  m.replace(std::nullopt, "x", kStart);
  // The first edit is {3, 3, 4} and this one {0, 0, 1}. Together they span old bytes 0 to 3 and
  // new bytes 0 to 5.
  m.replace(ByteRange{0, 0}, "y", kStart);
  // Both edits as one, from the layout's text "abc" to "yabcx".
  EXPECT_EQ(m.change_since(laid), (TextChange{0, 3, 5}));
  EXPECT_FALSE(m.change_since(laid - 1));
  // A layout of an older text, or of no text of the model's, moves nothing.
  m.mark_laid(laid);
  m.mark_laid(std::nullopt);
  EXPECT_EQ(m.change_since(laid), (TextChange{0, 3, 5}));
  m.mark_laid(m.revision());
  // Storing the newer layout moves the baseline, so the earlier revision no longer gets an answer.
  EXPECT_FALSE(m.change_since(laid));
  EXPECT_EQ(m.change_since(m.revision()), (TextChange{}));
  // Masking changes every shown character.
  const std::uint64_t shown = m.revision();
  // The text is still the five bytes "yabcx", yet all of it counts as changed.
  m.set_masked(true);
  EXPECT_EQ(m.change_since(shown), (TextChange{0, 5, 5}));
}

}  // namespace
}  // namespace velmoran::desktop::input
