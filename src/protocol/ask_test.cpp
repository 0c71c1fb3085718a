#include "protocol/ask.hpp"

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

constexpr std::string_view kBare = R"({"text":"q","options":[],"allow_custom":false,"multi":false})";

TEST(Ask, RoundTrips) {
  expect_round_trip(Ask{"a1", {}}, R"({"id":"a1","questions":[]})");
  expect_round_trip(Ask{"a2", {Question{"q"}, Question{"which?", {"x", "", "x"}, true, true}}},
                    R"({"id":"a2","questions":[{"text":"q","options":[],"allow_custom":false,"multi":false},{"text":"which?","options":["x","","x"],"allow_custom":true,"multi":true}]})");
}

TEST(Ask, ReadsStrictly) {
  expect_reads<Question>({
      {R"({"text":"q"})", kBare},
      {R"(["q"])", kBare},
      {R"(["q",["a","b"],true])", R"({"text":"q","options":["a","b"],"allow_custom":true,"multi":false})"},
      {R"({"hint":{"x":[1]},"text":"q","more":[]})", kBare},
      {R"(["q",[],false,false,1])", "invalid length 5, expected 4 elements in sequence"},
      {"[]", "invalid length 0, expected struct Question with 4 elements"},
      {R"({"text":"q","options":null})", "invalid type: null, expected a sequence"},
      {R"({"text":"q","options":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"text":"q","multi":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"q","multi":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"text":"q","text":"r"})", "duplicate field `text`"},
      {R"({"options":[]})", "missing field `text`"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Question"},
  });
  expect_reads<Ask>({
      {R"({"questions":[],"id":"a"})", R"({"id":"a","questions":[]})"},
      {R"(["a",[["q"]]])", R"({"id":"a","questions":[{"text":"q","options":[],"allow_custom":false,"multi":false}]})"},
      {R"({"id":"a"})", "missing field `questions`"},
      {R"({})", "missing field `id`"},
      {R"(["a"])", "invalid length 1, expected struct Ask with 2 elements"},
      {R"(["a",[],1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"id":"a","questions":[{"text":"q","allow_custom":0}]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"id":"a","questions":null})", "invalid type: null, expected a sequence"},
  });
}

TEST(Ask, StoredTextAllowsOnlyWhiteSpaceAfter) {
  const std::string stored = R"({"id":"a","questions":[]})";
  for (std::string tail : {"", " ", "\n\r\t \n"}) {
    auto ask = json::read_text<Ask>(stored + tail);
    ASSERT_TRUE(ask) << ask.error().message;
    EXPECT_EQ(ask->id, "a");
  }
  for (std::string tail : {"x", " {}", "\f", ","}) {
    EXPECT_FALSE(json::read_text<Ask>(stored + tail)) << tail;
  }
}

}  // namespace
}  // namespace velmoran::protocol
