#include "base/json.hpp"

#include <gtest/gtest.h>

namespace velmoran::json {
namespace {

TEST(JsonSmoke, ReadsAndWrites) {
  auto doc = Document::parse(R"({"a":[1,-2,3.5,"x\n"],"b":null})");
  ASSERT_TRUE(doc) << doc.error().message();
  Writer w;
  w.value(doc->root());
  EXPECT_EQ(w.str(), R"({"a":[1,-2,3.5,"x\n"],"b":null})");
}

// Failures of the envelope are found after their token has been read, and
// point where reading stopped.
TEST(JsonTagRule, EnvelopeFailuresPointWhereReadingStopped) {
  static constexpr TagRule rule{"type", "internally tagged enum Msg",
                                +[](std::string_view tag) -> std::optional<std::string> {
                                  if (tag == "ok") return std::nullopt;
                                  return unknown_variant(tag, "`ok`");
                                }};
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"no","a":1})", "unknown variant `no`, expected `ok` at line 1 column 12"},
      {R"({"type":5 ,"a":1})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"a":1} )", "missing field `type` at line 1 column 7"},
      {R"({"type":"ok","type" :"ok"})", "duplicate field `type` at line 1 column 20"},
      {R"("ok" )",
       "invalid type: string \"ok\", expected internally tagged enum Msg at line 1 column 4"},
      {R"(["no",1])", "unknown variant `no`, expected `ok` at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text, &rule);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.error) << c.text;
  }
}

// The string scanner stops at every byte that needs a look, wherever it
// falls among the bytes scanned together.
TEST(JsonStrings, StopsAtEveryByteThatNeedsALook) {
  struct Case {
    std::string raw;      // as it stands in the text
    std::string decoded;  // empty: the read fails
    const char* error;
  } cases[] = {
      {"\\n", "\n", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string head(before, 'a');
      const std::string tail(21, 'b');
      auto doc = Document::parse("\"" + head + c.raw + tail + "\"");
      if (c.decoded.empty()) {
        ASSERT_FALSE(doc) << before;
        EXPECT_EQ(doc.error().text, c.error) << before;
      } else {
        ASSERT_TRUE(doc) << before;
        EXPECT_EQ(doc->root().text(), head + c.decoded + tail) << before;
      }
    }
  }
}

}  // namespace
}  // namespace velmoran::json
