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

}  // namespace
}  // namespace velmoran::json
