#include "base/ids.hpp"

#include <gtest/gtest.h>

namespace velmoran::ids {
namespace {

TEST(Ids, Version7IdsAreLowercaseAndStrictlyIncreasing) {
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    auto id = uuid_v7();
    ASSERT_TRUE(is_lowercase_uuid(id)) << id;
    ASSERT_EQ(id[14], '7') << id;
    ASSERT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    ASSERT_GT(id, last);
    last = id;
  }
  auto v4 = uuid_v4();
  EXPECT_TRUE(is_lowercase_uuid(v4));
  EXPECT_EQ(v4[14], '4');
}

TEST(Ids, OnlyTheExactLowercaseHyphenatedFormIsAUuid) {
  EXPECT_TRUE(is_lowercase_uuid("0192f5c4-7d1e-7abc-8def-01230f3e9a27"));
  EXPECT_TRUE(is_lowercase_uuid("00000000-0000-0000-0000-000000000000"));
  for (std::string_view bad : {"0192F5C4-7D1E-7ABC-8DEF-01230F3E9A27", "0192f5c47d1e7abc8def01230f3e9a27",
                               "0192f5c4-7d1e-7abc-8def-01230f3e9a2", "{0192f5c4-7d1e-7abc-8def-01230f3e9a27}",
                               "0192f5c4-7d1e-7abc-8def-01230f3e9a2g", "0192f5c4_7d1e-7abc-8def-01230f3e9a27", ""}) {
    EXPECT_FALSE(is_lowercase_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmoran::ids
