/*
 * Drives render_output with short lists of script outputs and compares the text and image blocks
 * that come back, then looks at the files it wrote. The cases go through the fixture's render(),
 * which fixes the wall time and points the output into a temporary directory. Expected strings
 * spell out the layout down to the newlines, so a change of wording in the renderer has to be made
 * here as well.
 */
#include "agent/codemode/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/test_support.hpp"
#include "base/text.hpp"

namespace velmoran::agent::codemode {
namespace {

using ::testing::MatchesRegex;
using protocol::Block;

class RenderTest : public ::testing::Test {
 protected:
  tools::ToolOutput render(std::vector<OutputItem> items, std::optional<std::string> error = std::nullopt,
                           std::uint64_t tokens = 10000) {
    // "out" does not exist yet, so the first render that saves a file has to make it; the 0700
    // check below depends on that. 1250 ms is shown as 1.2 seconds.
    return render_output(items, dir_.path() / "out", error, std::chrono::milliseconds(1250), tokens);
  }
  static std::string text(const tools::ToolOutput& out, std::size_t i) { return std::get<Block::Text>(out.content.at(i)).text; }
  test_support::TempDir dir_;
};

TEST_F(RenderTest, TextsConsoleAndErrors) {
  auto one = render({output::Text{"hello"}});
  EXPECT_FALSE(one.is_error);
  ASSERT_EQ(one.content.size(), 1u);
  EXPECT_EQ(text(one, 0), "Script completed\nWall time 1.2 seconds\nOutput:\nhello");

  // Texts and console lines alternate here, yet the console lines come out together after the last
  // text. Two texts get numbered headings, where the single text above had none.
  auto two = render({output::Text{"a"}, output::Console{"c1"}, output::Text{"b"}, output::Console{"c2"}}, "boom");
  EXPECT_TRUE(two.is_error);
  EXPECT_EQ(text(two, 0), "Script failed\nWall time 1.2 seconds\nOutput:\n==> text 1/2 <==\na\n==> text 2/2 <==\nb\n"
                          "<console_output>\nc1\nc2\n</console_output>\nScript error:\nboom");
  EXPECT_EQ(text(render({}, "no start"), 0), "Script failed\nWall time 1.2 seconds\nOutput:\nScript error:\nno start");
}

TEST_F(RenderTest, LongOutputKeepsHeadAndTailAndTheWholeGoesToAPrivateFile) {
  // 40000 bytes count as 10000 tokens, four bytes each, which just fits the budget. The 47 is the
  // header's three lines with their newlines.
  EXPECT_EQ(text(render({output::Text{std::string(40000, 'x')}}), 0).size(), 40000u + 47);
  const std::string long_text = std::string(20000, 'h') + "\n" + std::string(20000, 't');
  auto cut = render({output::Text{long_text}});
  const std::string shown = text(cut, 0);
  // One byte more gives 10001 tokens, and the cut falls on the newline between the h and t runs.
  // The literal breaks off after \xA6 because the digit 1 would otherwise join the hex escape.
  EXPECT_THAT(shown, MatchesRegex("Script completed\nWall time 1.2 seconds\nOutput:\nWarning: truncated output \\(original "
                                  "token count: 10001\\)\nTotal output lines: 2\n\nh+\xE2\x80\xA6" "1 tokens "
                                  "truncated\xE2\x80\xA6t+\n\n\\[Full output: .*/velmoran-codemode-[0-9a-f]{16}\\.txt "
                                  "\\(read with offset/limit\\)\\]"));
  const auto path = shown.substr(shown.find("[Full output: ") + 14, shown.find(" (read") - shown.find("[Full output: ") - 14);
  std::ifstream saved(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), long_text);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // With a budget of zero neither head nor tail is left, just the marker and the file note.
  EXPECT_THAT(text(render({output::Text{"x"}}, std::nullopt, 0), 0),
              MatchesRegex(".*Total output lines: 1\n\n\xE2\x80\xA6" "1 tokens truncated\xE2\x80\xA6\n\n\\[Full output: .*"));
}

TEST_F(RenderTest, ImagesAreSavedOnceAndSplitTheText) {
  const std::string bytes(1535, '\x01');  // its Base64 ends with one "="
  const std::string data = text::base64_encode(bytes);
  // Without its closing "=" the second image still decodes to the same bytes, so it shares the
  // first one's file and note. The last two fail to decode and leave text notes in place of image
  // blocks.
  auto out = render({output::Text{"a"}, output::Image{"image/gif", data}, output::Text{"b"},
                     output::Image{"image/gif", data.substr(0, data.size() - 1)}, output::Image{"", "!!"},
                     output::Image{"image/png", "data:image/png;base64,AAAA"}});
  ASSERT_EQ(out.content.size(), 5u);
  EXPECT_THAT(text(out, 0), MatchesRegex(".*a\n\\[Image saved to .*\\.gif \\(image/gif, 1\\.5KB\\)\\]"));
  EXPECT_EQ(std::get<Block::Image>(out.content[1]), (Block::Image{"image/gif", bytes}));
  const std::string first_note = text(out, 0).substr(text(out, 0).find("[Image"));
  EXPECT_EQ(text(out, 2), "==> text 2/2 <==\nb\n" + first_note);
  EXPECT_EQ(std::get<Block::Image>(out.content[3]), (Block::Image{"image/gif", bytes}));
  // The index is that of the first character outside the Base64 alphabet: in "data:image/png" the
  // letters of "data" pass and the colon at 4 does not.
  EXPECT_EQ(text(out, 4), "[Image () could not be decoded: invalid character at 0]\n"
                         "[Image (image/png) could not be decoded: invalid character at 4]");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir_.path() / "out")) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace velmoran::agent::codemode
