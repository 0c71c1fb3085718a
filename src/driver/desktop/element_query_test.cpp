#include "driver/desktop/element_query.hpp"

#include <gtest/gtest.h>

namespace quv::desktop {
namespace {

using Terms = std::vector<std::string>;

TEST(ElementQuery, AlternativesAndTheirMatches) {
  struct Case {
    std::string query;
    Terms parsed;
    Terms terms;
  } cases[] = {
      {"Button|EDIT", {"button", "edit"}, {"button", "edit"}},
      {"  save  | ok |", {"save", "ok"}, {"save", "ok"}},
      {"|", {"|"}, {}},
      {" | ", {" | "}, {}},
      {"", {""}, {}},
      {"\xC3\x89T\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}, {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_element_query(c.query), c.parsed) << c.query;
    EXPECT_EQ(element_query_terms(c.query), c.terms) << c.query;
  }
  EXPECT_TRUE(matches_element_query("Push Button \"OK\"", parse_element_query("button|edit")));
  EXPECT_FALSE(matches_element_query("Label", parse_element_query("button|edit")));
  EXPECT_TRUE(matches_element_query("anything", parse_element_query("")));
}

TEST(ElementQuery, TheOutlineKeepsMatchesAndTheirAncestors) {
  struct Case {
    std::string tree, query, kept;
  } cases[] = {
      // Two matching siblings write their parent once.
      {"- win\n  - ok one\n  - ok two\n", "ok", "- win\n  - ok one\n  - ok two\n"},
      // A deep match writes the missing ancestors first.
      {"- a\n  - b\n    - c deep\n", "deep", "- a\n  - b\n    - c deep\n"},
      // A parent written for an earlier match is not written again for a
      // later child, until a shallower line clears the mark.
      {"- a\n  - p\n    - x1\n    - y\n    - x2\n- b\n  - p\n    - x3\n", "x",
       "- a\n  - p\n    - x1\n    - x2\n- b\n  - p\n    - x3\n"},
      // The same text at the same depth counts as written.
      {"- a\n  - x1\n- a\n  - x2\n", "x", "- a\n  - x1\n  - x2\n"},
      // Windows line ends, and an odd indentation that rounds down.
      {"- a\r\n   - hit\r\n", "hit", "- a\n   - hit\n"},
      // A last line without a line feed counts; its carriage return stays.
      {"- a\n  - hit\r", "hit", "- a\n  - hit\r\n"},
      {"- a\n  - b\n", "zzz", ""},
      {"- a\n  - b\n", "", "- a\n  - b\n"},
      {"- a\n  - x | y\n", " | ", "- a\n  - x | y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_tree_by_query(c.tree, c.query), c.kept) << c.tree << " / " << c.query;
  }
}

}  // namespace
}  // namespace quv::desktop
