/*
 * Checks the text functions and xml_escape against literal expected bytes, mostly in tables of
 * cases that one test loops over. Base64 and form encoding are also run there and back, beside
 * fixed strings that pin the exact spelling. The tests share no state, so their order does not
 * matter.
 */
#include "base/text.hpp"
#include "base/xml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace velmoran::text {
namespace {

// One mark covers a start that could still have become valid. ED takes only 80 to 9F as its second
// byte, so each byte of ED A0 80 gives its own mark; E2 82 lacks only its last byte and gives one.
TEST(Text, Utf8CheckRepairAndDecode) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", false, "\xef\xbf\xbd"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},       // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"a\xe2\x82", false, "a\xef\xbf\xbd"},                 // cut short: one mark
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    std::string decoded;  // code point by code point, encoded again
    // The loop has no step of its own: next_code_point must move i on invalid bytes too, or it
    // would not end.
    for (std::size_t i = 0; i < c.bytes.size();) append_utf8(decoded, next_code_point(c.bytes, i));
    EXPECT_EQ(decoded, c.lossy);
  }
}

// The text has 7 bytes, in characters of 1, 1, 2 and 3. A limit of 3 falls inside the third
// character, so only 2 bytes are kept.
TEST(Text, FirstBytesEndsWhereACharacterEnds) {
  const std::pair<std::size_t, std::string_view> cases[] = {{0, ""}, {3, "ab"}, {2, "ab"}, {4, "ab\xC3\xA9"},
                                                            {9, "ab\xC3\xA9\xE2\x82\xAC"}};
  for (auto [limit, head] : cases) EXPECT_EQ(first_bytes("ab\xC3\xA9\xE2\x82\xAC", limit), head) << limit;
}

// Were ampersands replaced after the brackets, the & of each new entity would be escaped a second
// time.
TEST(Text, XmlEscapeEscapesAmpersandsFirst) {
  EXPECT_EQ(xml_escape(R"(a<b>&"c"'d' &amp;)"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos; &amp;amp;");
}

// Lower-casing Σ changes both its bytes (CE A3 to CF 83), so case is mapped by code point, not by
// byte.
TEST(Text, UnicodeLetterCase) {
  struct Case {
    std::string text;
    std::string lower, upper;
  } cases[] = {
      {"GitHub.COM/Org", "github.com/org", "GITHUB.COM/ORG"},
      {"\xc3\x89t\xc3\xa9 \xce\xa3\xce\xb1", "\xc3\xa9t\xc3\xa9 \xcf\x83\xce\xb1", "\xc3\x89T\xc3\x89 \xce\xa3\xce\x91"},  // Été Σα
      {"\xf0\x9f\x98\x80 1-_", "\xf0\x9f\x98\x80 1-_", "\xf0\x9f\x98\x80 1-_"},
      {"A\xff", "a\xef\xbf\xbd", "A\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
  }
}

TEST(Text, Base64RoundTripsAndRefusesOtherSpellings) {
  // These lengths cover no, two and one padding characters. The last case passes its length
  // because its leading zero byte would end a C string.
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"),
                            std::string("foo"), std::string("foob"), std::string("\0\xff\x10", 3)}) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  EXPECT_EQ(base64_encode(std::string_view("foob")), "Zm9vYg==");
  const unsigned char raw[] = {0xfb, 0xff};
  EXPECT_EQ(base64url_encode(raw), "-_8");
  // In order: seven characters, a stray bit (g is 32, h is 33, and only the top two of the six
  // bits count), a line feed, padding in the middle, the URL-safe alphabet.
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v\nYg==", "Zm=vYg==", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Leniently: padding may be left out and stray bits are dropped.
  for (const char* loose : {"Zm9vYg", "Zm9vYg=", "Zm9vYh==", "Zm9vYh"}) EXPECT_EQ(base64_decode(loose, true), "foob") << loose;
  // A fifth character alone carries 6 bits, too few for a byte, so even the lenient decode refuses
  // it.
  for (const char* bad : {"Zm9vY", "Zm9v\nYg==", "Zm=vYg=="}) EXPECT_FALSE(base64_decode(bad, true)) << bad;
}

TEST(Text, Base64SaysWhyATextIsRefused) {
  // The line feed case has 8 characters, so its length passes and offset 4 is reported. In "YmF="
  // the F is 5, binary 000101, whose low two bits belong to no byte.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9vYg=", "invalid length"},
      {"Zm9v\nYg=", "invalid character at 4"},
      {"Zm=vYg==", "invalid character at 2"},
      {"Zm9vYh==", "non-canonical padding"},
      {"Zm9vYmF=", "non-canonical padding"},
  };
  for (const auto& [text, reason] : cases) {
    auto decoded = base64_decode_checked(text);
    // Ends the test on an unexpected success, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), reason) << text;
  }
  EXPECT_EQ(base64_decode_checked("Zm9vYg=="), "foob");

  // The lenient reasons name the fault, not the padding it does not need.
  const std::pair<const char*, const char*> lenient[] = {
      {"data:Zm9vYg", "invalid character at 4"},
      {"!!", "invalid character at 0"},
      {"Zm9vY", "invalid length"},
  };
  for (const auto& [text, reason] : lenient) {
    auto decoded = base64_decode_checked(text, true);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), reason) << text;
  }
  EXPECT_EQ(base64_decode_checked("Zm9vYh", true), "foob");
}

TEST(Text, Base64UrlDecodesOneSpellingOnly) {
  const unsigned char raw[] = {0xfb, 0xff};
  EXPECT_EQ(base64url_decode("-_8"), std::string(reinterpret_cast<const char*>(raw), 2));
  // Empty text gives a present, empty string, not a refusal.
  EXPECT_EQ(base64url_decode(""), "");
  EXPECT_EQ(base64url_decode("Zm9vYg"), "foob");
  // Padding, the standard alphabet, a lone last character, stray bits.
  for (const char* bad : {"Zm9vYg==", "+/8", "Zm9vY", "Zm9vYh", "-_9", "Zm 9v"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Text, FormEncodingRoundTrips) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"a b", "x&y=z+%"}, {"empty", ""}};
  const std::string text = form_encode(fields);
  EXPECT_EQ(text, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&a+b=x%26y%3Dz%2B%25&empty=");
  auto back = form_decode(text);
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].first, fields[i].first);
    EXPECT_EQ(back[i].second, fields[i].second);
  }
  // The empty field between the two & is skipped, while "code" without "=" still counts, which
  // leaves three.
  auto loose = form_decode("state=a%zz&&code&x=%41");
  ASSERT_EQ(loose.size(), 3u);
  EXPECT_EQ(loose[0].second, "a%zz");
  EXPECT_EQ(loose[1].first, "code");
  EXPECT_EQ(loose[2].second, "A");
}

TEST(Text, UnicodeLettersAndNumbersOfAnyScript) {
  for (char32_t cp : {U'a', U'Z', U'7', U'\u00e9', U'\u03a3', U'\u0663', U'\u4e2d'}) EXPECT_TRUE(unicode_alnum(cp)) << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {U'_', U'-', U' ', U'\u00a0', U'\u2014', U'\U0001F600'}) EXPECT_FALSE(unicode_alnum(cp)) << static_cast<std::uint32_t>(cp);
}

TEST(Text, DecimalNumbersReadWholeWithOneSign) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"250", 250.0}, {"+250", 250.0}, {"-2.5e1", -25.0}, {"+inf", inf}, {"-infinity", -inf}, {"1e400", inf},
      {"-1e400", -inf}, {"1e-400", 0.0}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
      {"++1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e", std::nullopt},
      {"fast", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(decimal_number(text), expected) << text;
  // NaN equals nothing, itself included, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(*decimal_number("NaN")));
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(*decimal_number("-1e-400")));
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\r\t\x01\x1f\x7f é"), R"("a\"b\\c\n\r\t\u{1}\u{1f}\u{7f} é")");
  EXPECT_EQ(debug_quoted(""), R"("")");
}

}  // namespace
}  // namespace velmoran::text
