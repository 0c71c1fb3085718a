/*
 * Checks the id makers by shape, order and uniqueness, since their values differ from run to run.
 * The UUID test relies on is_lowercase_uuid for the shape, and the last test holds that function
 * itself to fixed texts.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/threads.hpp"

namespace velmoran::ids {
namespace {

TEST(Ids, Version7IdsAreLowercaseAndStrictlyIncreasing) {
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    auto id = uuid_v7();
    ASSERT_TRUE(is_lowercase_uuid(id)) << id;
    // Index 14 is the high digit of byte 6, which holds the version; index 19 is the high digit of
    // byte 8, whose top bits 10 leave only 8, 9, a or b.
    ASSERT_EQ(id[14], '7') << id;
    ASSERT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    ASSERT_GT(id, last);
    last = id;
  }
  auto v4 = uuid_v4();
  EXPECT_TRUE(is_lowercase_uuid(v4));
  EXPECT_EQ(v4[14], '4');
}

// Threads drawing at once never get the same bytes, nor neighbouring
// calls ones that differ in a single byte.
TEST(Ids, ProcessUniqueBytesAreNeverRepeated) {
  constexpr unsigned kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::array<unsigned char, 16>>> drawn(kThreads);
  // Each share appends to its own vector, so the drawing threads contend only inside
  // process_unique_bytes.
  threads::run_shares("ids-test", kThreads, [&](unsigned share) {
    for (int i = 0; i < kEach; ++i) drawn[share].push_back(process_unique_bytes());
  });
  std::set<std::array<unsigned char, 16>> seen;
  for (const auto& share : drawn) seen.insert(share.begin(), share.end());
  EXPECT_EQ(seen.size(), kThreads * kEach);
  const auto a = process_unique_bytes(), b = process_unique_bytes();
  int differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
  // Unrelated bytes agree about once in 256, so nearly all 16 should differ; a bare counter would
  // usually change just one.
  EXPECT_GT(differing, 8);
}

TEST(Ids, OnlyTheExactLowercaseHyphenatedFormIsAUuid) {
  EXPECT_TRUE(is_lowercase_uuid("0192f5c4-7d1e-7abc-8def-01230f3e9a27"));
  EXPECT_TRUE(is_lowercase_uuid("00000000-0000-0000-0000-000000000000"));
  // The uppercase, "g" and underscore texts are 36 characters long and so reach the per-character
  // check; the others fail on length.
  for (std::string_view bad : {"0192F5C4-7D1E-7ABC-8DEF-01230F3E9A27", "0192f5c47d1e7abc8def01230f3e9a27",
                               "0192f5c4-7d1e-7abc-8def-01230f3e9a2", "{0192f5c4-7d1e-7abc-8def-01230f3e9a27}",
                               "0192f5c4-7d1e-7abc-8def-01230f3e9a2g", "0192f5c4_7d1e-7abc-8def-01230f3e9a27", ""}) {
    EXPECT_FALSE(is_lowercase_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmoran::ids
