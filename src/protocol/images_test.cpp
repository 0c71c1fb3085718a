#include "protocol/images.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::protocol {
namespace {

TEST(MarkdownImageRefs, FindsTargets) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> refs;  // the referenced text of each range
  } cases[] = {
      {"see ![a](a.png)", {"a.png"}},
      {"![a]( a.png \"title\")", {"a.png"}},
      {"![a]()", {}},
      {"![a](   )", {}},
      {"![a\nb](x.png) ![c](y.png)", {"y.png"}},
      {"![a](x.png", {}},
      {"![a](x.png)![b](https://h/y.png)", {"x.png", "https://h/y.png"}},
      {"héé ![é](ü.png)", {"ü.png"}},
      {"![a](\xE3\x80\x80q.png\xC2\xA0z)", {"q.png"}},
      {"![a [b]](c.png)", {"c.png"}},  // the alt text ends at the first "]("
      {"![a](b(c).png)", {"b(c"}},     // and the target at the first ")"
      {"![a](x.png\n)", {"x.png"}},    // only the alt text may not break lines
      {"! [a](x.png) [b](y.png)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    for (auto [start, end] : markdown_image_refs(c.text)) {
      ASSERT_LE(start, end);
      ASSERT_LE(end, c.text.size());
      got.push_back(c.text.substr(start, end - start));
    }
    EXPECT_EQ(got, c.refs) << c.text;
  }
  // Offsets count bytes: "a.png" starts one byte after the "](" here.
  auto r = markdown_image_refs("é ![](\ta.png)");
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0], (std::pair<std::size_t, std::size_t>{8, 13}));
}

}  // namespace
}  // namespace velmoran::protocol
