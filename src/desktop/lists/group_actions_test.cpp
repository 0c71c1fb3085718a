// What the project-group controls do to links, names, pins and the group
// order, in memory and in desktop.db, with no root and no host dialled.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lists/lists_test_support.hpp"

namespace velmoran::desktop::lists {
namespace {

using Keys = std::vector<std::string>;

// Each test starts with one group spanning both hosts by its shared origin and ten single-project
// groups keyed host/id, such as local/a1 and far/b1. Tests change them through the same
// ProjectLists methods the controls call, then compare the state in memory with what was stored.
class GroupActions : public testing::ListsPanesTest {
 protected:
  void SetUp() override {
    ListsPanesTest::SetUp();
    // The window opens before projects are set, because set_projects redraws through it. Just a1
    // and a3 are in the stored order, which lets the tests tell keys with a place from keys
    // without one.
    open({{"group_order", R"(["local/a1","local/a3"])"}});
    // Clones of one origin on both hosts, and plain folders a1..a5 and b1..b5.
    std::vector<protocol::Project> local{{"same", "/srv/same", "git@example.com:app", 1}};
    std::vector<protocol::Project> far{{"same", "/srv/same", "git@example.com:app", 1}};
    for (const char* n : {"1", "2", "3", "4", "5"}) {
      local.push_back({std::string("a") + n, std::string("/srv/a") + n, std::nullopt, 1});
      far.push_back({std::string("b") + n, std::string("/srv/b") + n, std::nullopt, 1});
    }
    set_projects("local", std::move(local));
    set_projects("far", std::move(far));
  }
  template <class F>
  void act(F f) {
    on_lists([&](ProjectLists& l, ui::Context<ProjectLists>& c) { f(l, c); });
  }
  const Keys& pinned() { return lists().state().links.pinned; }
  const Keys& order() { return lists().state().links.order; }
  std::size_t members(const std::string& key) {
    // A key with no group counts as 0 members, so a group that was absorbed and one that never
    // existed look alike.
    std::size_t n = 0;
    on_lists([&](ProjectLists& l, ui::Context<ProjectLists>&) {
      const shell::ProjectGroup* g = l.groups().find(key);
      n = g ? g->members.size() : 0;
    });
    return n;
  }
  // desktop.db's links as "host project key" lines, and its group names as "key=name" lines, sorted.
  std::string links() {
    auto read = cache().with([](services::DesktopCache& c) { return c.read_links(); });
    std::vector<std::string> lines;
    for (const auto& [host, project, key] : read.value()) lines.push_back(host + " " + project + " " + key);
    return sorted(std::move(lines));
  }
  std::string names() {
    auto read = cache().with([](services::DesktopCache& c) { return c.read_project_names(); });
    std::vector<std::string> lines;
    for (const auto& [key, name] : read.value()) lines.push_back(key + "=" + name);
    return sorted(std::move(lines));
  }
  static std::string sorted(std::vector<std::string> lines) {
    // Sorting makes the expected text independent of the order in which the store returns its
    // rows.
    std::ranges::sort(lines);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

TEST_F(GroupActions, OneOriginIsOneGroupWithoutLinksAndUnlinkingAllKeepsItSo) {
  EXPECT_EQ(members("git@example.com:app"), 2u);
  // Nothing is linked here, so dissolving the group has no link to remove: both clones stay
  // together through their origin, and no link is written to keep them so.
  act([](ProjectLists& l, auto& c) { l.merge_group("git@example.com:app", std::nullopt, c); });
  EXPECT_EQ(members("git@example.com:app"), 2u);
  EXPECT_EQ(links(), "");
}

TEST_F(GroupActions, LinkingCarriesTheGroupsPlaceInThePinsAndTheOrder) {
  act([](ProjectLists& l, auto& c) {
    for (const char* key : {"local/a1", "local/a2", "far/b2", "far/b3"}) l.set_project_pinned(key, true, c);
  });
  ASSERT_EQ(pinned(), (Keys{"local/a1", "local/a2", "far/b2", "far/b3"}));
  struct Case {
    const char* name;
    std::string target, source;
    Keys pinned;
    std::string stored;
  };
  const Case cases[] = {
      {"only the target pinned", "local/a1", "far/b1", {"local/a1", "local/a2", "far/b2", "far/b3"},
       R"(["local/a1","local/a2","far/b2","far/b3"])"},
      {"both pinned", "local/a2", "far/b2", {"local/a1", "local/a2", "far/b3"}, R"(["local/a1","local/a2","far/b3"])"},
      {"only the source pinned", "local/a3", "far/b3", {"local/a1", "local/a2", "local/a3"},
       R"(["local/a1","local/a2","local/a3"])"},
      {"a linked group into another", "local/a1", "local/a2", {"local/a1", "local/a3"}, R"(["local/a1","local/a3"])"},
  };
  // The cases build on one another. Linking far/b2 into local/a2 drops b2's own pin; linking
  // far/b3 into the unpinned local/a3 puts a3 where b3 stood; then a2, which already holds b2,
  // goes into a1 and gives up its pin. Moving or removing a case changes what the later ones
  // expect.
  for (const auto& c : cases) {
    act([&](ProjectLists& l, auto& cx) { l.link_other_group(c.target, c.source, cx); });
    EXPECT_EQ(pinned(), c.pinned) << c.name;
    EXPECT_EQ(kv("pinned_projects"), c.stored) << c.name;
    EXPECT_TRUE(lists().state().expanded_groups.contains(c.target)) << c.name;
    EXPECT_FALSE(lists().state().expanded_groups.contains(c.source)) << c.name;
  }
  // The four are a1, b1, a2 and b2; b2 came along when its group a2 was linked.
  EXPECT_EQ(members("local/a1"), 4u);
  EXPECT_EQ(order(), (Keys{"local/a1", "local/a3"})) << "no linked group was in the order";

  // One member of the four goes back to its own key, right after the group's.
  act([](ProjectLists& l, auto& c) { l.unlink_project("far", "b1", c); });
  EXPECT_EQ(pinned(), (Keys{"local/a1", "far/b1", "local/a3"}));
  EXPECT_EQ(order(), (Keys{"local/a1", "far/b1", "local/a3"}));
  EXPECT_EQ(kv("group_order"), R"(["local/a1","far/b1","local/a3"])");
  EXPECT_EQ(members("local/a1"), 3u);
  // The link of b2 now names a1 and not a2: linking a group onward rewrites its members' links, so
  // no link leads through an absorbed key.
  EXPECT_EQ(links(), "far b2 local/a1\nfar b3 local/a3\nlocal a2 local/a1\n");

  // Pinned again, a pinned group moves to the end; the order stays.
  act([](ProjectLists& l, auto& c) { l.set_project_pinned("local/a1", true, c); });
  EXPECT_EQ(pinned(), (Keys{"far/b1", "local/a3", "local/a1"}));
  EXPECT_EQ(order(), (Keys{"local/a1", "far/b1", "local/a3"}));
}

// "Unlink all" gives each project its own group again, in the place the
// group held among the pins and in the order, the group's own key first;
// the group keeps its name.
TEST_F(GroupActions, UnlinkingAllPutsTheProjectsGroupsInTheGroupsPlaceAndKeepsItsName) {
  act([](ProjectLists& l, auto& c) {
    // a3 is pinned before a1 so that the pins and the stored order disagree, which shows that each
    // list gets the freed keys at its own position.
    l.set_project_pinned("local/a3", true, c);
    l.set_project_pinned("local/a1", true, c);
    l.set_group_name("local/a1", "One", c);
    l.link_other_group("local/a1", "far/b1", c);
    l.link_other_group("local/a1", "far/b2", c);
  });
  ASSERT_EQ(members("local/a1"), 3u);
  ASSERT_EQ(pinned(), (Keys{"local/a3", "local/a1"}));
  act([](ProjectLists& l, auto& c) { l.merge_group("local/a1", std::nullopt, c); });
  EXPECT_EQ(members("local/a1"), 1u);
  EXPECT_EQ(links(), "");
  EXPECT_EQ(pinned(), (Keys{"local/a3", "local/a1", "far/b1", "far/b2"}));
  EXPECT_EQ(kv("pinned_projects"), R"(["local/a3","local/a1","far/b1","far/b2"])");
  // In the order a1 stands first, so b1 and b2 land between it and a3; among the pins a1 stands
  // last, so they end the list.
  EXPECT_EQ(order(), (Keys{"local/a1", "far/b1", "far/b2", "local/a3"}));
  EXPECT_EQ(kv("group_order"), R"(["local/a1","far/b1","far/b2","local/a3"])");
  EXPECT_EQ(names(), "local/a1=One\n");
}

TEST_F(GroupActions, AMergedGroupsNameGoesToATargetWithoutOneAndIsDroppedBesideOne) {
  act([](ProjectLists& l, auto& c) {
    l.set_group_name("local/a4", "Four", c);
    l.merge_group("local/a4", "far/b4", c);
  });
  // far/b4 had no name, so "Four" moves over and nothing stays under the old key.
  EXPECT_EQ(names(), "far/b4=Four\n");
  act([](ProjectLists& l, auto& c) {
    l.set_group_name("local/a5", "Five", c);
    l.set_group_name("far/b5", "Bee", c);
    l.merge_group("local/a5", "far/b5", c);
  });
  // far/b5 already has "Bee", so "Five" is gone from both keys while the two projects still end up
  // in one group.
  EXPECT_EQ(names(), "far/b4=Four\nfar/b5=Bee\n");
  EXPECT_EQ(members("far/b5"), 2u);
}

}  // namespace
}  // namespace velmoran::desktop::lists
