/*
 * Feeds LineBuffer streams cut at awkward places and checks the lines, their order and the rest.
 * Both tests drain the buffer after an append, as a reader of a socket would, so its start and
 * search positions carry over from piece to piece.
 */
#include "base/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::lines {
namespace {

struct Case {
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
  std::string rest;
};

TEST(LineBuffer, LinesComeWholeWhateverTheirPieces) {
  const std::vector<Case> cases{
      {{"a\nb\n"}, {"a", "b"}, ""},
      {{"a", "b", "c\nd"}, {"abc"}, "d"},
      {{"\n\n", "x"}, {"", ""}, "x"},
      {{"first\nsec", "ond\nthi", "rd"}, {"first", "second"}, "third"},
      {{"", "\n"}, {""}, ""},
  };
  // In the second case "a" and "b" yield no line, then "c\nd" completes "abc" and leaves "d" as
  // the rest.
  for (const auto& c : cases) {
    LineBuffer buffer;
    std::vector<std::string> got;
    for (const auto& piece : c.pieces) {
      buffer.append(piece);
      while (auto line = buffer.next_line()) got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines) << c.pieces.front();
    EXPECT_EQ(buffer.empty(), c.rest.empty());
    EXPECT_EQ(buffer.take_rest(), c.rest);
    EXPECT_TRUE(buffer.empty());
  }
}

// Many short lines read after one long one: what was taken is let go, and
// the bytes after the last line feed stay in order.
TEST(LineBuffer, KeepsOnlyWhatIsStillToCome) {
  LineBuffer buffer;
  const std::string long_line(1 << 20, 'x');
  buffer.append(long_line + "\n");
  EXPECT_EQ(buffer.next_line(), long_line);
  // An even i leaves a lone "-" behind, which the next odd i completes: after "0\n-" comes "1\n",
  // read as "-1".
  for (int i = 0; i < 1000; ++i) {
    buffer.append(std::to_string(i) + "\n" + (i % 2 ? "" : "-"));
    if (i % 2) {
      EXPECT_EQ(buffer.next_line(), "-" + std::to_string(i));
    } else {
      EXPECT_EQ(buffer.next_line(), std::to_string(i));
    }
  }
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace velmoran::lines
