#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "driver/contract/refusal_text.hpp"

namespace quv::contract {
namespace {

TEST(RefusalCodeFromText, TheFirstTextItemThatNamesACode) {
  struct Case {
    std::string content;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases{
      {R"([{"text":"refused (capture_expired): take a new screenshot"}])", "capture_expired"},
      {R"(["refused (a): x",["refused (b): y"],{"text":5},{"type":"image"},{"text":"refused (c): z"}])", "c"},
      {R"([{"text":"refused (no close"},{"text":"refused (later): x"}])", "later"},
      {R"([{"text":"refused (): empty"}])", ""},
      {R"([{"text":"Refused (x): y"},{"text":"refused x): y"}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto items = boost::json::parse(c.content).as_array();
    EXPECT_EQ(refusal_code_from_text(std::span(items.data(), items.size())), c.code) << c.content;
  }
}

}  // namespace
}  // namespace quv::contract
