/*
 * Checks that a layout built from a previous one and a change matches one laid out from scratch,
 * and that first and last lines outside the edit are the very same objects as before.
 */
#include "desktop/input/input_layout.hpp"

#include <gtest/gtest.h>

#include "ui/testing/test_app_context.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/style.hpp"

namespace velmoran::desktop::input {
namespace {

TEST(TextInputLayout, LaysOutOnlyTheLinesAnEditTouches) {
  ui::testing::TestAppContext cx;
  ui::text::LineLayoutCache cache(cx.app().text_system());
  const ui::text::TextRun run = ui::TextStyle{}.to_run(0);
  // The style, line height and wrap width stay fixed, because shape_input_lines reuses nothing
  // when one of them differs.
  const auto lay_out = [&](const std::string& text, const InputLayout* previous, std::optional<TextChange> change) {
    return shape_input_lines(text, run, nullptr, 20, 200.f, previous, change, cache);
  };
  struct Edit {
    std::string name;
    std::size_t at, removed;
    std::string inserted;
    // Whether the new layout's first and last lines must be the old line objects, not just equal
    // text.
    bool first_line_kept, last_line_kept;
  };
  // The lines start at 0, 4, 14, 15 and 20. Offset 3 is therefore the first line feed, 14 the
  // empty line, and the ten bytes removed from 2 reach into the second line.
  const std::string text = "one\ntwo three\n\nfour\nfive six seven";
  for (const auto& e : std::vector<Edit>{{"a letter inside a line", 5, 0, "x", true, true},
                                         {"a line feed", 5, 0, "\n", true, true},
                                         {"joining two lines", 3, 1, "", false, true},
                                         {"at the start", 0, 0, "z", false, true},
                                         {"at the end", text.size(), 0, "!", true, false},
                                         {"across lines", 2, 10, "A\nB", false, true},
                                         {"an empty line filled", 14, 0, "mid", true, true},
                                         {"everything", 0, text.size(), "", false, false},
                                         {"nothing", 4, 0, "", true, true}}) {
    const InputLayout before = lay_out(text, nullptr, std::nullopt);
    const std::string after = text.substr(0, e.at) + e.inserted + text.substr(e.at + e.removed);
    const TextChange change{e.at, e.at + e.removed, e.at + e.inserted.size()};
    // `whole` gets no previous layout, so it takes the full path and serves as the reference for
    // `again`.
    const InputLayout again = lay_out(after, &before, change), whole = lay_out(after, nullptr, std::nullopt);
    ASSERT_EQ(again.size(), whole.size()) << e.name;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(again.line(i).line->text(), whole.line(i).line->text()) << e.name << " line " << i;
      EXPECT_EQ(again.line(i).start, whole.line(i).start) << e.name << " line " << i;
      EXPECT_EQ(again.line(i).top, whole.line(i).top) << e.name << " line " << i;
    }
    EXPECT_EQ(again.content_height(), whole.content_height()) << e.name;
    // Compares addresses. `before` is still alive and holds its lines, so an equal address can
    // only mean that the line was taken over.
    EXPECT_EQ(again.line(0).line == before.line(0).line, e.first_line_kept) << e.name;
    EXPECT_EQ(again.line(again.size() - 1).line == before.line(before.size() - 1).line, e.last_line_kept) << e.name;
  }
}

}  // namespace
}  // namespace velmoran::desktop::input
