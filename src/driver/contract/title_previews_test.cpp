// The quoted one-line titles a refusal lists for the windows it could pick.

#include "driver/contract/title_previews.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quv::contract {
namespace {

// Each row compares the whole list, so a lost, extra or reordered title fails just as a wrong text
// does.
TEST(WindowTitlePreviews, OneQuotedLineOfAtMostFortyCharactersPerTitledEntry) {
  const std::string forty(40, 't');
  const std::string accented = "\xc3\xa9";  // one character, two bytes
  std::string forty_one_accented;
  // Forty-one characters take 82 bytes here, and the expected preview keeps the first 80 bytes,
  // which are forty characters. A limit counted in bytes would cut much earlier.
  for (int k = 0; k < 41; ++k) forty_one_accented += accented;
  struct Case {
    std::string windows;
    std::vector<std::string> previews;
  };
  const Case cases[] = {
      {R"([{"title":"Inbox"},{"pid":4},7,{"title":null},{},{"title":"Notes"}])",
       {"\"Inbox\"", "\"Notes\""}},
      {R"([{"title":"two\nlines\n"}])", {"\"two lines \""}},
      {R"([{"title":")" + forty + R"("}])", {"\"" + forty + "\""}},
      {R"([{"title":")" + forty + R"(x"}])", {"\"" + forty + "\u2026\""}},
      {R"([{"title":")" + forty_one_accented + R"("}])",
       {"\"" + forty_one_accented.substr(0, 80) + "\u2026\""}},
      {R"([{"title":""},{"title":1},[{"title":"in a list"}]])", {"\"\""}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    // The parsed array needs a name of its own, because the span below only points into its
    // elements.
    auto windows = boost::json::parse(c.windows).as_array();
    EXPECT_EQ(window_title_previews(std::span(windows.data(), windows.size())), c.previews)
        << c.windows;
  }
}

}  // namespace
}  // namespace quv::contract
