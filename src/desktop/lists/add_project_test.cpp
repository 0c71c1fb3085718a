/*
 * Pins down the dialog's free functions on plain values, with no app, window or host behind them.
 * Paths are split, a hand-built listing is filtered by what is typed, and hand-built groups are
 * judged as link candidates, first singly and then through the prompt made from them. Nothing is
 * shared between the tests.
 */
#include "desktop/lists/add_project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velmoran::desktop::lists {

using shell::ProjectGroup;
using shell::ProjectGroups;

namespace {

TEST(AddProjectModel, PathsSplitAtEitherSeparator) {
  // The separator stays with the folder, so folder plus name gives back the path; with none, the
  // whole text is the name.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"~/", "~/", ""}, {"~/wo", "~/", "wo"}, {"C:\\work\\ap", "C:\\work\\", "ap"}, {"word", "", "word"}, {"", "", ""},
      // Whichever separator comes last splits.
      {"a/b\\c", "a/b\\", "c"}, {"a\\b/c", "a\\b/", "c"}, {"~/src/ap", "~/src/", "ap"},
  };
  for (const auto& [path, dir, name] : cases) {
    EXPECT_EQ(split_dir_path(path), (std::pair<std::string_view, std::string_view>{dir, name})) << path;
  }
}

TEST(AddProjectModel, VisibleDirsNarrowByPrefixAndHideDotFolders) {
  AddProjectDialog d;
  d.listing = true;
  d.listing_dir = "~/";
  d.dirs = dirs::Loaded{{{"work", true}, {".hidden", false}, {"Code", false}, {"cooking", false}}};
  const auto names = [&](std::string_view path) {
    std::vector<std::string> out;
    for (const auto* dir : visible_dirs(d, path)) out.push_back(dir->name);
    return out;
  };
  EXPECT_EQ(names("~/"), (std::vector<std::string>{"work", "Code", "cooking"}));
  // "co" finds "Code" because the listed name is lower-cased first; matches keep the listing's
  // order and aren't sorted.
  EXPECT_EQ(names("~/co"), (std::vector<std::string>{"Code", "cooking"}));
  EXPECT_EQ(names("~/."), std::vector<std::string>{".hidden"});
  EXPECT_TRUE(names("~/x").empty());
  EXPECT_TRUE(names("~/work/").empty());  // another folder than the one listed
  d.dirs = dirs::Pending{};
  EXPECT_TRUE(names("~/").empty());
  // Only the refusal that names list_dirs is reworded here; the other message passes through as it
  // is.
  EXPECT_EQ(listing_failure_text("bad request: unknown variant `list_dirs`"),
            "This host's service can't list directories (too old). Type a full path.");
  EXPECT_EQ(listing_failure_text("no such folder"), "no such folder");
}

TEST(AddProjectModel, LinkCandidatesShareTheNameAndNoHost) {
  const auto group = [](std::string key, std::string name, std::string default_name, std::vector<std::string> hosts) {
    ProjectGroup g{std::move(key), std::move(name), std::move(default_name), {}, {}};
    // Host "b" gets project id "p-b", the id link_suggestion is given below. The path reads
    // g.default_name because the parameter has already been moved from.
    for (auto& h : hosts) g.members.push_back({h, "p-" + h, "/srv/" + g.default_name, std::nullopt, 0, false});
    return g;
  };
  const ProjectGroup found = group("b/p", "app", "app", {"b"});
  const std::pair<ProjectGroup, bool> cases[] = {
      {group("a/p", "app", "app", {"a"}), true},
      {group("a/q", "My app", "app", {"a"}), false},    // renamed
      {group("a/r", "app", "app", {"a", "b"}), false},  // already on b
      {group("a/s", "other", "other", {"a"}), false},
      {found, false},  // its own group
  };
  for (const auto& [g, wanted] : cases) EXPECT_EQ(is_link_candidate(found, "b", g), wanted) << g.key;

  ProjectGroups groups;
  // The new project's own group sits between the two that qualify and is skipped, leaving a/p
  // first and c/p second.
  groups.groups = {group("a/p", "app", "app", {"a"}), found, group("c/p", "app", "app", {"c"})};
  const auto prompt = link_suggestion(groups, "b", "p-b");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->group_key, "b/p");
  ASSERT_EQ(prompt->candidates.size(), 2u);
  EXPECT_EQ(prompt->candidates[0].group_key, "a/p");
  EXPECT_EQ(prompt->candidates[0].members, "a /srv/app");
  EXPECT_FALSE(link_suggestion(groups, "b", "missing"));
  groups.groups = {found};
  EXPECT_FALSE(link_suggestion(groups, "b", "p-b"));
}

}  // namespace
}  // namespace velmoran::desktop::lists
