#include "ui/text/line_layout_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::text {
namespace {

TextRun run(std::size_t len, Rgba colour = {}) { return {len, Font{"Lilex"}, 16, colour}; }

TEST(LineLayoutCache, KeepsWhatTheLastTwoFramesUsed) {
  LineLayoutCache cache(test::text_system());
  TextRun r = run(5);
  auto first = cache.wrap_line("hello", std::span(&r, 1), 100.0f);
  EXPECT_EQ(cache.wrap_line("hello", std::span(&r, 1), 100.0f), first);  // same frame
  EXPECT_EQ(cache.size(), 2u);                                           // the shaped line and its wrap
  cache.finish_frame();
  EXPECT_EQ(cache.wrap_line("hello", std::span(&r, 1), 100.0f), first);  // the next frame
  cache.finish_frame();
  cache.finish_frame();  // a frame that did not ask for it
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_NE(cache.wrap_line("hello", std::span(&r, 1), 100.0f), first);

  // Every part of the key counts; another wrap width reuses the shaping.
  TextRun red = run(5, {255, 0, 0, 255});
  EXPECT_NE(cache.shape_line("hello", std::span(&red, 1)), cache.shape_line("hello", std::span(&r, 1)));
  auto wide = cache.wrap_line("hello", std::span(&r, 1), 500.0f);
  EXPECT_EQ(&wide->line(), cache.shape_line("hello", std::span(&r, 1)).get());
  TextRun bold = r;
  bold.font.weight = 600;
  EXPECT_NE(cache.shape_line("hello", std::span(&bold, 1)), cache.shape_line("hello", std::span(&r, 1)));
}

TEST(LineLayoutCache, ManyLinesKeepTheirLayoutsAcrossFrames) {
  // Enough lines that the table grows several times, and a frame that
  // asks for every other one: lines found after those moved over must
  // still be found.
  LineLayoutCache cache(test::text_system());
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("line " + std::to_string(i));
  auto wrap = [&](std::size_t i) {
    TextRun r = run(texts[i].size());
    return cache.wrap_line(texts[i], std::span(&r, 1), 100.0f);
  };
  std::vector<std::shared_ptr<const WrappedLine>> first;
  for (std::size_t i = 0; i < texts.size(); ++i) first.push_back(wrap(i));
  cache.finish_frame();
  for (std::size_t i = 0; i < texts.size(); i += 2) EXPECT_EQ(wrap(i), first[i]) << texts[i];
  for (std::size_t i = 1; i < texts.size(); i += 2) EXPECT_EQ(wrap(i), first[i]) << texts[i];
  EXPECT_EQ(cache.size(), 2 * texts.size());
  cache.finish_frame();
  for (std::size_t i = 0; i < texts.size(); i += 2) EXPECT_EQ(wrap(i), first[i]) << texts[i];
  cache.finish_frame();
  cache.finish_frame();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LineLayoutCache, TextSplitsAtLineFeedsWithItsRuns) {
  LineLayoutCache cache(test::text_system());
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  TextRun runs[] = {run(4, red), run(5, blue)};  // "ab\ncd" in red up to c, the rest blue
  auto lines = cache.wrap_text("ab\ncd\n\nef", runs, std::nullopt);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]->text(), "ab");
  EXPECT_EQ(lines[1]->text(), "cd");
  EXPECT_EQ(lines[2]->text(), "");
  EXPECT_EQ(lines[3]->text(), "ef");
  auto runs_of = [](const WrappedLine& w) { return w.line().runs(); };
  ASSERT_EQ(runs_of(*lines[1]).size(), 2u);
  EXPECT_EQ(runs_of(*lines[1])[0].colour, red);
  EXPECT_EQ(runs_of(*lines[1])[1].colour, blue);
  EXPECT_EQ(runs_of(*lines[3])[0].colour, blue);
  EXPECT_GT(lines[2]->line().ascent(), 0);  // an empty line keeps its font's height
  EXPECT_EQ(cache.wrap_text("", runs, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace velmoran::ui::text
