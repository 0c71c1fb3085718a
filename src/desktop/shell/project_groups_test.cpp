/*
 * Builds small hosts in memory, runs the grouping over them and checks keys, names, membership and
 * order, then tries the list and search functions on groups filled in by hand. The builders set
 * just the fields that grouping reads, so a test shows its whole input. Built groups hold copies
 * of the hosts' threads and are a snapshot: a change to the links shows only after another build.
 */
#include "desktop/shell/project_groups.hpp"

#include <gtest/gtest.h>

namespace velmoran::desktop::shell {
namespace {

using protocol::Project;
using protocol::ThreadSummary;

Project project(std::string id, std::string path, std::optional<std::string> origin = std::nullopt) {
  return Project{std::move(id), std::move(path), std::move(origin), 0};
}

ThreadSummary thread(std::string id, std::optional<std::string> project_id, std::int64_t updated,
                     std::optional<std::string> parent = std::nullopt) {
  ThreadSummary t;
  t.id = std::move(id);
  t.project_id = std::move(project_id);
  t.updated_at = updated;
  t.parent_id = std::move(parent);
  return t;
}

// Threads go in through replace(), and the grouping later reads them back from rows().
HostEntry host(std::string name, std::vector<Project> projects, std::vector<ThreadSummary> threads = {}) {
  HostEntry h;
  h.name = std::move(name);
  h.projects = std::move(projects);
  h.threads.replace(std::move(threads));
  return h;
}

// Each entry ends in a space, the last one too, so the expected strings do as well.
std::string keys(const std::vector<ProjectGroup>& groups) {
  std::string out;
  for (const auto& g : groups) out += g.key + "=" + g.name + " ";
  return out;
}

TEST(ProjectGroups, KeysFromLinksOriginsOrHostAndId) {
  GroupLinks links;
  // The link takes f2 into git@o although its own origin is git@x; without it there would be a
  // third group.
  links.links[{"far", "f2"}] = "git@o";
  std::vector<HostEntry> hosts;
  // zed is listed before far, so the check that far's members come first proves the sort by host
  // name and not the input order.
  hosts.push_back(host("zed", {project("z1", "/srv/app", "git@o")}, {thread("tz", "z1", 5)}));
  hosts.push_back(host("far", {project("f1", "C:\\work\\app\\", "git@o"), project("f2", "/tmp/other", "git@x"),
                               project("f3", "/tmp/plain/")},
                       {thread("tf", "f1", 9), thread("sub", "f1", 99, "tf"), thread("gone", "nope", 3),
                        thread("loose", std::nullopt, 4)}));
  const auto built = build_project_groups(hosts, links);
  ASSERT_EQ(built.groups.size(), 2u);
  const ProjectGroup* app = built.find("git@o");
  ASSERT_NE(app, nullptr);
  // Members by host name; the name from the first member that is not linked.
  ASSERT_EQ(app->members.size(), 3u);
  EXPECT_EQ(app->members[0].host, "far");
  EXPECT_EQ(app->members[2].host, "zed");
  EXPECT_TRUE(std::ranges::any_of(app->members, &GroupMember::linked));
  EXPECT_EQ(app->default_name, "app");
  // The two are tz and tf. The thread "sub" has the latest time, 99, but also a parent, so it
  // neither appears nor affects the order.
  ASSERT_EQ(app->threads.size(), 2u) << "sub-agents are in no list";
  EXPECT_EQ(app->threads[0].thread.id, "tf");
  const ProjectGroup* plain = built.find("far/f3");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->name, "plain");
  // One orphan names a project its host does not list, the other names none; "loose" at 4 comes
  // before "gone" at 3.
  ASSERT_EQ(built.orphans.size(), 2u);
  EXPECT_EQ(built.orphans[0].thread.id, "loose");
  EXPECT_EQ(built.holding("far", "f2"), app);

  // Both slash kinds separate folders and trailing ones are ignored. A path of nothing but
  // separators has no last folder and comes back whole.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"C:\\work\\app\\", "app"}, {"/a/b", "b"}, {"///", "///"}, {"", ""}, {"x\\y/z", "z"}};
  for (const auto& [path, name] : names) {
    std::vector<HostEntry> one;
    one.push_back(host("h", {project("p", std::string(path))}));
    EXPECT_EQ(build_project_groups(one, {}).groups[0].default_name, name) << path;
  }
}

// A thread names its project by the group's stored name, else by the last
// folder of its own copy's path, which need not be the group's.
TEST(ProjectGroups, AThreadsProjectNameIsTheStoredOneElseItsOwnFolder) {
  std::vector<HostEntry> hosts;
  hosts.push_back(host("a", {project("p", "/srv/app", "git@o")}));
  hosts.push_back(host("b", {project("q", "C:\\work\\app-main\\", "git@o")}));
  GroupLinks links;
  auto built = build_project_groups(hosts, links);
  EXPECT_EQ(built.project_name("a", "p"), "app");
  // Both copies share one group, whose default name is "app" from host a, yet b's thread shows its
  // own folder.
  EXPECT_EQ(built.project_name("b", "q"), "app-main");
  EXPECT_EQ(built.project_name("b", "p"), "") << "no such project on that host";
  links.names["git@o"] = "App";
  built = build_project_groups(hosts, links);
  EXPECT_EQ(built.project_name("b", "q"), "App");
  links.names.clear();
  EXPECT_EQ(build_project_groups(hosts, links).project_name("b", "q"), "app-main");
}

TEST(ProjectGroups, SavedOrderThenNewestThreadThenName) {
  std::vector<HostEntry> hosts;
  hosts.push_back(host("h", {project("a", "/x/beta"), project("b", "/x/alpha"), project("c", "/x/busy"),
                             project("d", "/x/saved")},
                       {thread("t", "c", 50), thread("u", "d", 1)}));
  GroupLinks links;
  // Without a saved order, c leads with time 50 and d follows with 1. The groups a and b have no
  // threads and tie at 0, so alpha comes before beta.
  EXPECT_EQ(keys(build_project_groups(hosts, links).groups), "h/c=busy h/d=saved h/b=alpha h/a=beta ");
  // The unknown key "gone" uses up a place in the order but makes no group. Only c and b are
  // unlisted, and c's thread puts it ahead of b.
  links.order = {"h/a", "gone", "h/d"};
  links.names["h/b"] = "zz";
  EXPECT_EQ(keys(build_project_groups(hosts, links).groups), "h/a=beta h/d=saved h/c=busy h/b=zz ");
}

TEST(ProjectGroups, ReorderRelinkAndRepresentative) {
  std::vector<ProjectGroup> groups(3);
  groups[0].key = "a";
  groups[1].key = "b";
  groups[2].key = "c";
  // An empty saved order is first filled from the groups as {a, b, c}. The "missing" case shows
  // that this filled list is returned even when nothing moves.
  const std::tuple<std::vector<std::string>, const char*, const char*, std::vector<std::string>> moves[] = {
      {{}, "c", "a", {"c", "a", "b"}},
      {{}, "a", "c", {"b", "c", "a"}},
      {{"b"}, "b", "b", {"b", "a", "c"}},
      {{}, "a", "missing", {"a", "b", "c"}},
  };
  for (const auto& [order, dragged, target, expected] : moves) {
    EXPECT_EQ(reorder_group_keys(order, groups, dragged, target), expected) << dragged << " onto " << target;
  }
  using L = std::vector<std::string>;
  EXPECT_EQ(replace_key_in_order(L{"x", "B", "y"}, "B", {"A"}), (L{"x", "A", "y"})) << "linked into A";
  EXPECT_EQ(replace_key_in_order(L{"A", "B"}, "B", {"A"}), (L{"A"})) << "A listed already";
  EXPECT_EQ(replace_key_in_order(L{"x"}, "B", {"A"}), (L{"x"})) << "B not listed";
  // The new keys go where the first G stood, in the order given, and the second G disappears.
  EXPECT_EQ(replace_key_in_order(L{"G", "x", "G"}, "G", {"h/2", "h/1"}), (L{"h/2", "h/1", "x"})) << "unlinked";
  // One member of three unlinked: its own key right after the group's, whatever their order by name.
  EXPECT_EQ(replace_key_in_order(L{"zz", "x"}, "zz", {"zz", "a/1", "zz"}), (L{"zz", "a/1", "x"})) << "one unlinked";

  ProjectGroup g;
  g.members = {{"a", "1", "/p"}, {"b", "2", "/q"}};
  g.threads.push_back({"b", thread("t", "2", 5)});
  EXPECT_EQ(group_representative(g, "a").host, "a");
  // No member is on host z, so the choice falls to b, the host of the newest thread.
  EXPECT_EQ(group_representative(g, "z").host, "b");
  g.threads.clear();
  EXPECT_EQ(group_representative(g).host, "a");
}

TEST(ProjectGroups, SearchScoresNameStartThenNameThenPlaces) {
  std::vector<ProjectGroup> groups(4);
  // For "shop", group 2 scores 0 by its start, group 1 scores 1 within its name, group 3 scores 2
  // through its host, and group 4 drops out: "213".
  groups[0] = {"1", "Web Shop", "", {{"box", "1", "/srv/shop"}}, {}};
  groups[1] = {"2", "Shop API", "", {{"far", "2", "/srv/api"}}, {}};
  groups[2] = {"3", "Tools", "", {{"shopbox", "3", "/t"}}, {}};
  groups[3] = {"4", "İstanbul", "", {{"box", "4", "/i"}}, {}};
  std::vector<const ProjectGroup*> all;
  for (const auto& g : groups) all.push_back(&g);
  auto names = [&](std::string_view text) {
    std::string out;
    for (const auto* g : search_project_groups(all, text)) out += g->key;
    return out;
  };
  EXPECT_EQ(names("SHOP"), "213");
  EXPECT_EQ(names("  shop\u00a0web "), "1") << "white space splits words";
  EXPECT_EQ(names("far"), "2");
  EXPECT_EQ(names("i\u0307st"), "4") << "full case mapping";
  EXPECT_EQ(names(""), "1234");
  EXPECT_EQ(names("nothing"), "");
  EXPECT_EQ(group_host_names({{"b", "1", ""}, {"a", "2", ""}, {"b", "3", ""}}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velmoran::desktop::shell
