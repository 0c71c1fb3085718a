/*
 * Checks which group order read_group_links returns for a pair of stored values, and what the
 * cache holds under group_order afterwards. Each case opens a cache in a temporary directory of
 * its own, stores the pinned list and the order where it gives them, reads the links once and
 * compares both results.
 */
#include "desktop/lists/project_lists.hpp"

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "desktop/services/cache.hpp"

namespace velmoran::desktop::lists {

using shell::GroupLinks;

namespace {

using Keys = std::vector<std::string>;

// The group order desktop.db gives, and what it holds afterwards.
struct Read {
  Keys order;
  std::optional<std::string> stored;
};

Read read_order(std::optional<std::string> pinned, std::optional<std::string> order) {
  test_support::TempDir dir;
  auto cache = services::open_cache(dir.path() / "desktop.db");
  if (!cache) {
    ADD_FAILURE() << cache.error().full();
    return {};
  }
  if (pinned) {
    EXPECT_TRUE(cache->kv_set("pinned_projects", *pinned));
  }
  if (order) {
    EXPECT_TRUE(cache->kv_set("group_order", *order));
  }
  // This must come before group_order is fetched below, because the read itself may write the
  // order back.
  GroupLinks links = read_group_links(*cache);
  return {links.order, cache->kv_get("group_order")};
}

TEST(GroupLinks, AnOrderThatDoesNotReadStartsFromThePinnedGroupsAndIsWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> pinned, order;
    Keys want;
    std::string stored;
  };
  // A list with one bad key fails as a whole: ["b",2] gives the pinned {"a"}, not {"b"}. An empty
  // list does read, so [] stays an empty order although "a" is pinned.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, {}, "[]"},
      {"no order yet", R"(["a","b"])", std::nullopt, {"a", "b"}, R"(["a","b"])"},
      {"an order that is not JSON", R"(["a"])", "[\"b\"", {"a"}, R"(["a"])"},
      {"an order that is no list", R"(["a"])", R"({"b":1})", {"a"}, R"(["a"])"},
      {"an order with a key that is no text", R"(["a"])", R"(["b",2])", {"a"}, R"(["a"])"},
      {"a stored order", R"(["a","b"])", R"(["b","c"])", {"b", "c"}, R"(["b","c"])"},
      {"a stored empty order", R"(["a"])", "[]", {}, "[]"},
  };
  for (const auto& c : cases) {
    const Read got = read_order(c.pinned, c.order);
    EXPECT_EQ(got.order, c.want) << c.name;
    EXPECT_EQ(got.stored, c.stored) << c.name;
  }
}

}  // namespace
}  // namespace velmoran::desktop::lists
