/*
 * Runs decode_escape over a table of single escapes, then once from the middle of a longer text.
 * The table pins three results together: which fault is reported, where reading stopped, and which
 * bytes came out. The lone-surrogate setting is part of each row, since the same text can fail
 * under refuse and give U+FFFD under replace.
 */
#include "base/json_escape.hpp"

#include <gtest/gtest.h>

namespace velmoran::json {
namespace {

struct Case {
  std::string_view text;  // starts at the backslash
  LoneSurrogate lone;
  EscapeFault fault;
  std::size_t end;
  std::string_view out;
};

TEST(DecodeEscape, DecodesOrTellsWhereItWentWrong) {
  constexpr auto refuse = LoneSurrogate::refuse;
  constexpr auto replace = LoneSurrogate::replace;
  const Case cases[] = {
      {R"(\"x)", refuse, EscapeFault::none, 2, "\""},
      {R"(\/)", refuse, EscapeFault::none, 2, "/"},
      {R"(\b\f)", refuse, EscapeFault::none, 2, "\b"},
      {R"(\t)", refuse, EscapeFault::none, 2, "\t"},
      {R"(\u00e9)", refuse, EscapeFault::none, 6, "\xC3\xA9"},
      {R"(\u20AC")", refuse, EscapeFault::none, 6, "\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", refuse, EscapeFault::none, 12, "\xF0\x9F\x98\x80"},
      {"\\", refuse, EscapeFault::end, 1, ""},
      {R"(\x41)", refuse, EscapeFault::unknown, 2, ""},
      {R"(\u12)", refuse, EscapeFault::hex, 2, ""},
      {R"(\u12g4)", replace, EscapeFault::hex, 2, ""},
      // A high half: alone, before a second high, before bad digits.
      {R"(\ud83dx)", refuse, EscapeFault::lone_surrogate, 6, ""},
      {R"(\ud83d\ud83d)", refuse, EscapeFault::lone_surrogate, 12, ""},
      {R"(\ud83d\uzz)", refuse, EscapeFault::hex, 8, ""},
      {R"(\ude00)", refuse, EscapeFault::lone_surrogate, 6, ""},
      // Kept as U+FFFD, the escape after a lone high half is left to be read next.
      {R"(\ud83dx)", replace, EscapeFault::none, 6, "\xEF\xBF\xBD"},
      {R"(\ud83d\u0041)", replace, EscapeFault::none, 6, "\xEF\xBF\xBD"},
      {R"(\ude00)", replace, EscapeFault::none, 6, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    const auto read = decode_escape(c.text, 0, out, c.lone);
    EXPECT_EQ(read.fault, c.fault) << c.text;
    EXPECT_EQ(read.end, c.end) << c.text;
    if (c.fault == EscapeFault::none) {
      EXPECT_EQ(out, c.out) << c.text;
    }
  }
}

TEST(DecodeEscape, ReadsFromTheMiddleAndAppends) {
  std::string out = "a";
  // Index 2 is the backslash and 4 the c after the escape.
  const auto read = decode_escape(R"("b\nc")", 2, out, LoneSurrogate::refuse);
  EXPECT_EQ(read.fault, EscapeFault::none);
  EXPECT_EQ(read.end, 4u);
  EXPECT_EQ(out, "a\n");
}

}  // namespace
}  // namespace velmoran::json
