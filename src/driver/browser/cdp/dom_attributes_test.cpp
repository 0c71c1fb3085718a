#include "driver/browser/cdp/dom_attributes.hpp"

#include <gtest/gtest.h>

namespace quv::browser::cdp {
namespace {

TEST(DomAttributes, PicksRequestedNamesInRequestedOrder) {
  using List = std::vector<std::string>;
  struct Case {
    List requested;
    List attributes;
    List expected;
  };
  const Case cases[] = {
      {{"ID", "href"}, {"href", "/a", "id", "main"}, {"ID=main", "href=/a"}},
      {{"id", "class"}, {"class", "big red"}, {"class=big red"}},
      {{}, {"id", "x"}, {}},
      {{"id"}, {}, {}},
      {{"data-x", "alt"}, {"data-x", "a=b c", "alt", ""}, {"data-x=a=b c", "alt="}},
      // The first pair of a name counts; asking twice answers twice.
      {{"id", "id"}, {"id", "first", "id", "second"}, {"id=first", "id=first"}},
      // A trailing name has no value.
      {{"title"}, {"id", "x", "title"}, {}},
      // Only ASCII letters fold.
      {{"\xC3\x89T\xC3\x89"}, {"\xC3\xA9t\xC3\xA9", "x", "\xC3\x89t\xC3\x89", "y"}, {"\xC3\x89T\xC3\x89=y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_requested_attributes(c.requested, c.attributes), c.expected);
}

}  // namespace
}  // namespace quv::browser::cdp
