/*
 * Pins down how a text is cut to the line and byte limits from either end, and how byte counts are
 * printed. One table runs both cuts and compares all fields of the result; the other tests fill
 * the byte budget with whole lines and cover the size format.
 */
#include "agent/tools/truncate.hpp"

#include <gtest/gtest.h>

namespace velmoran::agent::tools {
namespace {

// Numbered lines make a cut that is off by one show in the content, not just in the counts.
std::string lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

TEST(Truncate, HeadAndTailCuts) {
  // At 60,000 bytes this is 8,800 over the limit, so neither end can keep it whole.
  const std::string long_line(60000, 'x');
  std::string nbsp_line;
  for (int i = 0; i < 30000; ++i) nbsp_line += "\xC2\xA0";
  // A three-byte character straddling where the tail of a 60,000-byte line would start.
  std::string split_char = std::string(8799, 'a') + "\xE2\x82\xAC" + std::string(60000 - 8802, 'b');
  struct Case {
    const char* name;
    std::string text;
    bool tail;
    std::string content;
    std::uint64_t total, output;
    bool partial, first_exceeds;
    TruncatedBy by;
  };
  // For the 2001-line tail, substr drops "l1\n" (3 bytes) in front and the last line feed, hence
  // size minus 4: content that was cut ends without its final line feed here. Where blank lines
  // follow the long one, their two line feeds leave it 51,198 bytes.
  const Case cases[] = {
      {"empty", "", true, "", 0, 0, false, false, TruncatedBy::none},
      {"final newline kept whole", "a\nb\nc\n", true, "a\nb\nc\n", 3, 3, false, false, TruncatedBy::none},
      {"2001 lines tail", lines(2001), true, lines(2001).substr(3, lines(2001).size() - 4), 2001, 2000, false, false,
       TruncatedBy::lines},
      {"2001 lines head", lines(2001), false, lines(2000).substr(0, lines(2000).size() - 1), 2001, 2000, false, false,
       TruncatedBy::lines},
      {"long line tail", long_line, true, std::string(51200, 'x'), 1, 1, true, false, TruncatedBy::bytes},
      {"long line head", long_line, false, "", 1, 0, false, true, TruncatedBy::bytes},
      {"tail starts on a character boundary", split_char, true, std::string(51198, 'b'), 1, 1, true, false,
       TruncatedBy::bytes},
      {"blank lines after a long one", long_line + "\n\n\n", true, std::string(51198, 'x') + "\n\n", 3, 3, true, false,
       TruncatedBy::bytes},
      // Only space, tab, line feed, form feed and carriage return make a kept line blank.
      {"vertical tab line before a long one", long_line + "\n\v", true, "\v", 2, 1, false, false, TruncatedBy::bytes},
      {"no-break spaces are not blank", nbsp_line + "\n\n\n", true, nbsp_line.substr(8802) + "\n\n", 3, 3, true, false,
       TruncatedBy::bytes},
  };
  for (const auto& c : cases) {
    auto r = c.tail ? truncate_tail(c.text) : truncate_head(c.text);
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.total_lines, c.total) << c.name;
    EXPECT_EQ(r.output_lines, c.output) << c.name;
    EXPECT_EQ(r.last_line_partial, c.partial) << c.name;
    EXPECT_EQ(r.first_line_exceeds_limit, c.first_exceeds) << c.name;
    EXPECT_EQ(r.truncated_by, c.by) << c.name;
  }
}

TEST(Truncate, StopsAtTheByteBudgetOnWholeLines) {
  // 100 lines of 1,000 bytes: whole lines fit until the next would pass 51,200 bytes.
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(999, static_cast<char>('a' + i % 26)) + "\n";
  auto tail = truncate_tail(text);
  // A 52nd line would make 52 * 999 + 51 = 51,999 bytes.
  EXPECT_EQ(tail.output_lines, 51u);  // 51 * 999 + 50 = 50,999
  EXPECT_EQ(tail.truncated_by, TruncatedBy::bytes);
  EXPECT_FALSE(tail.last_line_partial);
  EXPECT_EQ(tail.content.substr(0, 3), std::string(3, static_cast<char>('a' + 49 % 26)));
  auto head = truncate_head(text);
  EXPECT_EQ(head.output_lines, 51u);
  EXPECT_EQ(head.truncated_by, TruncatedBy::bytes);
  EXPECT_EQ(head.content.back(), static_cast<char>('a' + 50 % 26));
}

TEST(Truncate, FormatSize) {
  // 1280 bytes is exactly 1.25 KB and prints as 1.2, the tie going to the even digit.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B"},        {512, "512B"},         {1023, "1023B"},     {1024, "1.0KB"},    {1280, "1.2KB"},
      {1500, "1.5KB"},  {1536, "1.5KB"},       {51200, "50.0KB"},   {1048576, "1.0MB"}, {2097152, "2.0MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace velmoran::agent::tools
