#include "driver/tools/revision.hpp"

#include <gtest/gtest.h>

namespace quv::tools {
namespace {

ViewKey view(std::optional<std::string> query, std::uint64_t max_elements = 250) {
  return {std::nullopt, std::move(query), max_elements, 0, 0};
}

TEST(Revision, SipHashAgreesWithCPython) {
  // CPython hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its key all zero.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"abc", 0xc03bc3a0042630f2ULL},
      {"- [0] A\xff", 0xfcc9a656658c976eULL},
      {"0123456789abcdefXYZ", 0x283e7687cd67183bULL},
  };
  for (const auto& [bytes, hash] : cases) EXPECT_EQ(siphash13(bytes), hash) << bytes;
}

TEST(Revision, MovesOnlyWhenAKnownViewSeesItsTextChange) {
  std::uint64_t clock = 1000;
  RevisionStore store([&] { return clock; });
  const WindowKey w{1, 10};
  const auto first = store.update_window_revision(w, view(std::nullopt), "- [0] A", "s1");
  EXPECT_EQ(first, 1000u);
  EXPECT_EQ(store.update_window_revision(w, view(std::nullopt), "- [0] A", "s2"), first);
  EXPECT_EQ(store.update_window_revision(w, view("ok"), "- [0] B", "s3"), first);  // a new view keeps it
  const auto changed = store.update_window_revision(w, view(std::nullopt), "- [0] A!", "s4");
  EXPECT_EQ(changed, 1001u);  // the clock stood still: the last stamp plus one
  EXPECT_EQ(store.revision_of_window(w), changed);

  // Five views push the first out; it comes back as new.
  for (int k = 0; k < 4; ++k) store.update_window_revision(w, view(std::to_string(k)), "x", std::nullopt);
  EXPECT_EQ(store.update_window_revision(w, view(std::nullopt), "- [0] changed again", std::nullopt), changed);
}

TEST(Revision, KeepsSixtyFourWindowsAndEightSnapshotIdsEach) {
  std::uint64_t clock = 5;
  RevisionStore store([&] { return clock; });
  for (std::uint64_t k = 0; k < 65; ++k) {
    store.update_window_revision({k, k}, view(std::nullopt), "t", "w" + std::to_string(k));
  }
  EXPECT_FALSE(store.revision_of_window({0, 0}));
  EXPECT_TRUE(store.revision_of_window({64, 64}));
  EXPECT_FALSE(store.window_for_snapshot("w0"));
  for (int k = 0; k < 9; ++k) {
    store.update_window_revision({64, 64}, view(std::nullopt), "t", "id" + std::to_string(k));
  }
  EXPECT_FALSE(store.window_for_snapshot("id0"));
  EXPECT_EQ(store.window_for_snapshot("id8"), (WindowKey{64, 64}));
  // Stamps are unique across windows even within one microsecond.
  EXPECT_EQ(*store.revision_of_window({2, 2}) + 1, *store.revision_of_window({3, 3}));
}

}  // namespace
}  // namespace quv::tools
