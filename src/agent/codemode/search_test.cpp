/*
 * Checks how text becomes search terms and in what order rank_tools() returns names. The ranking
 * cases use tiny record lists in which a single rule, such as an exact name or the tail of a name,
 * decides the order.
 */
#include "agent/codemode/search.hpp"

#include <gtest/gtest.h>

namespace velmoran::agent::codemode {
namespace {

using Terms = std::vector<std::string>;

TEST(SearchTerms, SplitLowerStopAndStem) {
  EXPECT_EQ(search_terms("the of"), Terms{});
  EXPECT_EQ(search_terms("JSONParser readFile getURL"), (Terms{"json", "parser", "read", "file", "get", "url"}));
  // "a" goes as a stop word, but a single letter such as "x" stays; "class" keeps its "ss".
  EXPECT_EQ(search_terms("entries matches boxes files class uses a x"),
            (Terms{"entry", "match", "box", "file", "class", "use", "x"}));
  // The first word ends in "s" but is not stemmed, because it holds a character outside ASCII.
  EXPECT_EQ(search_terms("\xC3\x9C" "bersichts-Liste"), (Terms{"\xC3\xBC" "bersichts", "liste"}));
  EXPECT_EQ(match_key("  Read File "), "read_file");
}

// The arguments are not in the order of the record's fields, which are body, namespace, name.
tools::SearchRecord record(std::string_view name, std::string body = "", std::string ns = "") {
  return {std::move(body), std::move(ns), name};
}

TEST(RankTools, ExactNamesFirstThenMatchedTermsThenScore) {
  const std::vector<tools::SearchRecord> files = {record("write_file", "Writes a file."), record("read_file", "Reads a file.")};
  EXPECT_EQ(rank_tools("read file", files, 8), (Terms{"read_file", "write_file"}));
  EXPECT_EQ(rank_tools("read file", files, 1), (Terms{"read_file"}));
  EXPECT_EQ(rank_tools("the of", files, 8), Terms{});
  EXPECT_EQ(rank_tools("read", {}, 8), Terms{});

  const std::vector<tools::SearchRecord> listing = {record("read_file", "Reads one file from disk, all of it."),
                                                   record("list_files", "Shows a folder.")};
  // Both records match two of the three terms, so the score decides: "list" and "file" are both in
  // the name list_files.
  EXPECT_EQ(rank_tools("list all files", listing, 8), (Terms{"list_files", "read_file"}));

  const std::vector<tools::SearchRecord> issues = {
      record("search_issues", "Create issue create issue create issue lookups."),
      record("mcp__github__create_issue", "Opens one.", "github The forge")};
  // The other tool comes first in the input and repeats both words three times, but the query
  // equals the part after "__" here.
  EXPECT_EQ(rank_tools("create_issue", issues, 8).front(), "mcp__github__create_issue");

  // Even on matched terms and on every other part of the score, the name
  // whose part after its last "__" is all query terms goes first.
  const std::vector<tools::SearchRecord> tails = {record("list_files_now"), record("mcp__files__list")};
  EXPECT_EQ(rank_tools("list files", tails, 8), (Terms{"mcp__files__list", "list_files_now"}));
  EXPECT_EQ(rank_tools("weather", issues, 8), Terms{});
  // A word only the namespace holds still finds the tool.
  EXPECT_EQ(rank_tools("forge", issues, 8), Terms{"mcp__github__create_issue"});
}

}  // namespace
}  // namespace velmoran::agent::codemode
