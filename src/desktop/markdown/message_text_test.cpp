/*
 * Runs the text functions over tables of inputs and wanted results, plus a few single checks for
 * lengths and offsets at the limits. Most loops print the input when a row fails, so a new case
 * usually needs only a new row. The parser is used as it is, both directly through ParsedText and
 * inside resolve_image_refs, so those rows also depend on the events it gives. No test leaves
 * state for another.
 */
#include "desktop/markdown/message_text.hpp"

#include <gtest/gtest.h>

#include "ui/markdown/events.hpp"

namespace velmoran::desktop::markdown {
namespace {

TEST(ClassifyLinkTarget, SortsUrlsThreadsAndPaths) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> base;
    // An empty value is a wanted result too: such a target opens nothing.
    std::optional<LinkTarget> want;
  };
  // Bases stand here with and without a closing separator, and both join with a single "/". A bare
  // "#section" leaves an empty path, so the result is the base and its slash.
  const std::vector<Case> cases{
      {"velmoran://image/abc", std::nullopt, std::nullopt},
      {"velmoran://thread/t1", std::nullopt, link::Thread{"t1"}},
      {"velmoran://thread/", std::nullopt, link::Thread{""}},
      {"https://example.com/a#b", "/w", link::Url{"https://example.com/a#b"}},
      {"mailto:me@example.com", std::nullopt, link::Url{"mailto:me@example.com"}},
      {"svn+ssh://host/x", std::nullopt, link::Url{"svn+ssh://host/x"}},
      // A drive letter's colon stands at 1: a path, never a URL.
      {"C:\\src\\main.cpp:12", "/w", link::Path{"C:\\src\\main.cpp"}},
      {"1abc:x", std::nullopt, link::Path{"1abc:x"}},
      {"src/main.cpp#L3", "C:\\work\\", link::Path{"C:\\work/src/main.cpp"}},
      {"./././src/a.cpp:12", "/w/", link::Path{"/w/src/a.cpp"}},
      {"src/a.cpp:12:7", "/w", link::Path{"/w/src/a.cpp"}},
      {"src/a.cpp:", "/w", link::Path{"/w/src/a.cpp:"}},
      {"src/a.cpp:12", std::nullopt, link::Path{"src/a.cpp"}},
      {"/etc/hosts:3", "/w", link::Path{"/etc/hosts"}},
      {"~/notes.md", "/w", link::Path{"~/notes.md"}},
      {"#section", "/w", link::Path{"/w/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_link_target(c.target, c.base), c.want) << c.target;
}

TEST(BareUrls, EndAndTrimAsProseExpects) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"see https://a.example/x.", {"https://a.example/x"}},
      {"(see https://a.example/x)", {"https://a.example/x"}},
      {"https://en.example/wiki/Foo_(bar)", {"https://en.example/wiki/Foo_(bar)"}},
      {"[https://a.example/x]", {"https://a.example/x"}},
      {"https://a.example/?q=1!?'", {"https://a.example/?q=1"}},
      {"<http://a.example/x>\"", {"http://a.example/x"}},
      {"http:// nothing", {}},
      {"http://...", {}},
      {"xhttp://a.example ftp://b.example", {}},
      {"éhttps://a.example", {}},
      {"velmoran://thread/t-1 and more", {"velmoran://thread/t-1"}},
      {"http://a.example\u00a0http://b.example", {"http://a.example", "http://b.example"}},
      {"two http://a.example, http://b.example;", {"http://a.example", "http://b.example"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : find_bare_urls(c.text)) {
      // Offsets count bytes: in the row with U+00A0 the first link ends at 16 and the second
      // starts at 18, as that space takes two bytes.
      EXPECT_EQ(c.text.substr(f.start, f.end - f.start), f.target);
      got.push_back(f.target);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A long run of closing brackets is dropped whole (and in one pass).
  const std::string closes = "http://x" + std::string(100000, ')');
  const auto found = find_bare_urls(closes);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target, "http://x");
}

TEST(OpensWithCodeBlock, LooksThroughQuotesAndListsForTheFirstBlock) {
  // Two of the false rows do hold a code block, but behind a heading or a paragraph; only the
  // first block counts.
  const std::pair<std::string_view, bool> cases[] = {
      {"```\nls\n```", true},
      {"    indented code", true},
      {"> ```\n> ls\n> ```", true},
      {"- ```\n  ls\n  ```", true},
      {"1. > ```\n   > ls\n   > ```", true},
      {"<div>\nraw\n</div>", true},
      {"# A heading\n\n```\nls\n```", false},
      {"Some text, then\n\n```\nls\n```", false},
      {"- a tight item", false},
      {"---", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(opens_with_code_block(ui::markdown::ParsedText(text)), want) << text;
  }
}

TEST(BlobIdAfter, TakesExactlySixtyFourHexDigits) {
  const std::string hex64(64, 'a');
  const std::string prefix = "![x](blob:";
  EXPECT_EQ(blob_id_after(prefix + hex64 + ")", prefix.size()), hex64);
  // Upper-case digits are accepted and come back unchanged.
  EXPECT_EQ(blob_id_after(prefix + std::string(32, 'F') + std::string(32, '0'), prefix.size()),
            std::string(32, 'F') + std::string(32, '0'));
  // One digit too few, then one too many: a longer run is not cut down to 64.
  EXPECT_EQ(blob_id_after(prefix + std::string(63, 'a') + " ", prefix.size()), std::nullopt);
  EXPECT_EQ(blob_id_after(prefix + std::string(65, 'a'), prefix.size()), std::nullopt);
  // An offset past the end has to be refused before the text is cut, since substr would throw
  // there.
  EXPECT_EQ(blob_id_after(prefix, prefix.size() + 1), std::nullopt);
}

TEST(ResolveImageRefs, RewritesMappedImagesWhereverTheParserPutsTheirRange) {
  const std::map<std::string, std::string, std::less<>> map{{"a.png", "A1"}, {"b.png", "B2"}};
  struct Case {
    std::string_view text, want;
  };
  // Only the destination changes: the title "t" stays, and so does c.png, which the map lacks. In
  // a fence or a code span the same characters are no image to the parser, so they stay although
  // a.png is mapped. Rows with two images on a continuation line need each image matched by its
  // own destination, not just by the nearest "![".
  const std::vector<Case> cases{
      {"![x](a.png) and ![y](c.png)", "![x](blob:A1) and ![y](c.png)"},
      {"![x](a.png) ![x](a.png \"t\")", "![x](blob:A1) ![x](blob:A1 \"t\")"},
      {"```\n![x](a.png)\n```\n", "```\n![x](a.png)\n```\n"},
      {"`![x](a.png)`", "`![x](a.png)`"},
      // Continuation lines: a lazy quote line, an indented list line, a tab.
      {"> quote\nlazy ![x](a.png) ![y](b.png)", "> quote\nlazy ![x](blob:A1) ![y](blob:B2)"},
      {"- item\n  more ![x](b.png)\n", "- item\n  more ![x](blob:B2)\n"},
      {"- item\n\tsee ![x](a.png)", "- item\n\tsee ![x](blob:A1)"},
      {"> > deep\n> > ![q](a.png) x ![r](b.png)", "> > deep\n> > ![q](blob:A1) x ![r](blob:B2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_image_refs(c.text, map), c.want) << c.text;
}

}  // namespace
}  // namespace velmoran::desktop::markdown
