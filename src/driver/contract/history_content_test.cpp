// What counts as tool content in the data of a history event.

#include "driver/contract/history_content.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quv::contract {
namespace {

// Each row pairs JSON text with the expected verdict, covering nesting, letter case, word
// boundaries and length.
TEST(HistoryContent, NamesAndLongTextsAnywhereCount) {
  // One byte over the limit and exactly at it: 257 counts as content, 256 does not.
  const std::string long_text(257, 'a');
  const std::string just_short(256, 'a');
  struct Case {
    std::string data;
    bool content;
  };
  // "TEXT" matches once lowered, while the accented letter in the escaped key keeps it from
  // equalling "text". Bare scalars and empty containers are tried as roots too.
  const Case cases[] = {
      {R"({"count":3,"ok":true})", false},
      {R"({"window":{"Title":"x"}})", true},
      {R"({"window_title":1})", true},
      {R"({"user_PASSWORD":null})", true},
      {R"({"subtitle":"x","paths":1,"_token":2})", true},  // only the last counts
      {R"({"subtitle":"x","paths":1,"token_id":2})", false},
      {R"({"tool":"click","steps":[{"n":1},{"selector":{}}]})", true},
      {R"({"note":")" + long_text + R"("})", true},
      {R"({"note":")" + just_short + R"("})", false},
      {R"([1,[null,[")" + long_text + R"("]]])", true},
      {R"({"TEXT":0})", true},
      {R"({"t\u00cbxt":0})", false},
      {"null", false},
      {"[]", false},
      {R"("short")", false},
  };
  for (const auto& c : cases) {
    // The row's JSON is printed on failure, since the loop gives no other clue to which case
    // failed.
    EXPECT_EQ(history_content_found(boost::json::parse(c.data)), c.content) << c.data;
  }
}

}  // namespace
}  // namespace quv::contract
