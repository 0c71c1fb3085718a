#include "agent/tools/edit_matching.hpp"

#include <gtest/gtest.h>

namespace velmoran::agent::tools {
namespace {

// The edited text, or the failure's message.
std::string edit(std::string_view text, std::vector<EditPiece> pieces) {
  auto out = apply_edits(text, pieces, "f.txt");
  return out ? out->text : "error: " + out.error().message;
}

TEST(EditMatching, NormalFormsForMatching) {
  EXPECT_EQ(normalize_line_endings("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
  EXPECT_EQ(fold_typographic_chars("\u2018a\u201B \u201Cb\u201F \u2010\u2015\u2212 "
                                   "x\u00A0\u2002\u200A\u202F\u205F\u3000y"),
            "'a' \"b\" --- x      y");
  EXPECT_EQ(fold_typographic_chars("\u200B\u2016\u2020 caf\u00E9"), "\u200B\u2016\u2020 caf\u00E9");
  // Compatibility forms composed, trailing blanks of every line cut, then folded.
  EXPECT_EQ(normalize_for_fuzzy_match("\uFB01ne \u201Cq\u201D  \t\nx\u3000\ne\u0301"), "fine \"q\"\nx\n\u00E9");
}

TEST(EditMatching, ExactPieces) {
  struct Case {
    const char* text;
    std::vector<EditPiece> pieces;
    const char* expected;
  };
  const Case cases[] = {
      {"a\nb\nc\n", {{"b", "B"}}, "a\nB\nc\n"},
      {"a\nb\nc\n", {{"b\n", ""}}, "a\nc\n"},                        // an empty new text deletes
      {"one two three", {{"three", "3"}, {"one", "1"}}, "1 two 3"},  // in any order
      {"abcd", {{"ab", "x"}, {"cd", "y"}}, "xy"},                    // touching is no overlap
      {"a b", {{"c", "d"}}, "error: Could not find the exact text in f.txt. The old text must match exactly including "
                            "all whitespace and newlines."},
      {"a b", {{"a", "x"}, {"c", "d"}},
       "error: Could not find edits[1] in f.txt. The oldText must match exactly including all whitespace and "
       "newlines."},
      {"x\nx\n", {{"x", "y"}},
       "error: Found 2 occurrences of the text in f.txt. The text must be unique. Please provide more context to make "
       "it unique."},
      {"a x x", {{"a", "b"}, {"x", "y"}},
       "error: Found 2 occurrences of edits[1] in f.txt. Each oldText must be unique. Please provide more context to "
       "make it unique."},
      // Unique as written, twice once trailing blanks are cut.
      {"x = 1  \nx = 1\n", {{"x = 1  ", "y"}},
       "error: Found 2 occurrences of the text in f.txt. The text must be unique. Please provide more context to make "
       "it unique."},
      {"abc", {{"abc", "1"}, {"abc", "2"}},
       "error: edits[0] and edits[1] overlap in f.txt. Merge them into one edit or target disjoint regions."},
      {"abcdef", {{"cde", "1"}, {"abcd", "2"}},
       "error: edits[1] and edits[0] overlap in f.txt. Merge them into one edit or target disjoint regions."},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.text, c.pieces), c.expected) << c.text;
}

TEST(EditMatching, TolerantPiecesRewriteOnlyWhatTheyReplace) {
  struct Case {
    const char* text;
    std::vector<EditPiece> pieces;
    const char* expected;
  };
  const Case cases[] = {
      // Plain quotes find curly ones; the other lines, and the rest of the
      // edited line, keep theirs.
      {"say(\u201Chi\u201D) // \u201Cnote\u201D\nkeep \u201Cthis\u201D\n", {{"(\"hi\")", "(\"bye\")"}},
       "say(\"bye\") // \u201Cnote\u201D\nkeep \u201Cthis\u201D\n"},
      // Two pieces on one line.
      {"a \u2014 b \u2014 c\n", {{"a -", "A -"}, {"- c", "- C"}}, "A - b - C\n"},
      // One piece found exactly still counts in a tolerant call.
      {"x\n\u2018y\u2019\n", {{"x", "X"}, {"'y'", "'Y'"}}, "X\n'Y'\n"},
      // A piece that ends inside a composed character replaces all of it.
      {"x = \u201C\uFB01\u201D;\n", {{"\"f", "\"g"}}, "x = \"gi\u201D;\n"},
      // Trailing blanks the piece does not reach stay; those inside it go.
      {"\u201Ca\u201D  \nb  \nc\n", {{"\"a\"", "\"A\""}}, "\"A\"  \nb  \nc\n"},
      {"\u201Ca\u201D  \nb  \nc\n", {{"\"a\"\nb", "z"}}, "z  \nc\n"},
      // A piece that begins at a line break.
      {"\u201Ca\u201D\n\u201Cb\u201D\n", {{"\n\"b\"", "!"}, {"\"a\"", "A"}}, "A!\n"},
      // Restating a piece in its folded form is a change.
      {"q = \u201Cv\u201D\n", {{"\"v\"", "\"v\""}}, "q = \"v\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.text, c.pieces), c.expected) << c.text;
}

TEST(EditMatching, LineEndingsComeBackFromWhereEachReplacementLands) {
  const auto restored = [](std::string_view original, std::vector<EditPiece> pieces) {
    const std::string normal = normalize_line_endings(original);
    auto out = apply_edits(normal, pieces, "f");
    return out ? restore_line_endings(original, out->replacements) : "error: " + out.error().message;
  };
  // Lines ending CRLF, LF and nothing.
  EXPECT_EQ(restored("a\r\nb\nc", {{"a", "a1\na2"}}), "a1\r\na2\r\nb\nc");
  EXPECT_EQ(restored("a\r\nb\nc", {{"b", "b1\nb2"}}), "a\r\nb1\nb2\nc");
  EXPECT_EQ(restored("a\r\nb\nc", {{"c", "c1\nc2"}}), "a\r\nb\nc1\nc2");
  EXPECT_EQ(restored("one\r\ntwo\r\nthree\r\n", {{"two\nthree", "2\n3\n4"}}), "one\r\n2\r\n3\r\n4\r\n");
  EXPECT_EQ(restored("one\rtwo\r", {{"two", "2\n3"}}), "one\r2\r3\r");  // lone carriage returns
  // A lone CR before a new line feed stays a line break of its own.
  EXPECT_EQ(restored("x\ry\nz", {{"y", "\ny"}}), "x\r\n\ny\nz");
  // Replacements across CRLF pairs map back to the original's offsets.
  EXPECT_EQ(restored("a\r\nb\r\nc\r\nd", {{"b", "B"}, {"d", "D"}}), "a\r\nB\r\nc\r\nD");
}

}  // namespace
}  // namespace velmoran::agent::tools
