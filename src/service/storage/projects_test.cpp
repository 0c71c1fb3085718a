/*
 * Runs the functions for projects against the fixture's store and checks what they return together
 * with the row count. An add is first a lookup: where the path, or one of the other spellings
 * passed with it, is stored already, the stored project comes back and no row is written. Only a
 * new path gets the caller's id, and it is there that a duplicate id fails.
 */
#include "service/storage/projects.hpp"

#include "service/storage/storage_test_support.hpp"

namespace velmoran::service::storage {
namespace {

using testing::StorageTest;
using ProjectsTest = StorageTest;

// Keeps the order list_projects gives, so callers check the sorting along with the content.
std::vector<std::string> paths_of(Store& store) {
  std::vector<std::string> out;
  auto projects = list_projects(store);
  EXPECT_TRUE(projects);
  for (auto& p : *projects) out.push_back(p.path);
  return out;
}

TEST_F(ProjectsTest, AddListAndRemove) {
  EXPECT_TRUE(list_projects(store()).value().empty());
  auto a = add_project(store(), "p1", "/srv/a", "git@example:a.git", 10).value();
  EXPECT_EQ(a, (Project{"p1", "/srv/a", "git@example:a.git", 10}));
  ASSERT_TRUE(add_project(store(), "p2", "/srv/B", std::nullopt, 11));
  // Byte order: an upper-case letter sorts before every lower-case one.
  EXPECT_EQ(paths_of(store()), (std::vector<std::string>{"/srv/B", "/srv/a"}));
  EXPECT_EQ(project_path(store(), "p1").value(), "/srv/a");

  // The same path again finds the project as first stored.
  EXPECT_EQ(add_project(store(), "p3", "/srv/a", "other", 12).value(), a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);

  ASSERT_TRUE(remove_project(store(), "p1", 20));
  // Removing an id that was never stored succeeds and changes nothing.
  ASSERT_TRUE(remove_project(store(), "unknown", 20));
  EXPECT_EQ(paths_of(store()), (std::vector<std::string>{"/srv/B"}));
  EXPECT_EQ(project_path(store(), "p1").value(), std::nullopt);
  // A removed path counts as new: the add stores p4 with its own values and does not bring p1
  // back.
  EXPECT_EQ(add_project(store(), "p4", "/srv/a", "new", 30).value(), (Project{"p4", "/srv/a", "new", 30}));
}

TEST_F(ProjectsTest, AnotherSpellingOfAStoredFolderFindsTheOldestProject) {
  auto first = add_project(store(), "p1", "/srv/App", std::nullopt, 1).value();
  EXPECT_EQ(add_project(store(), "p2", "/srv/app", std::nullopt, 2).value().id, "p2") << "case alone is two";
  // Both spellings are stored, /srv/app as p2 and /srv/App as p1. p1 wins although its spelling is
  // listed second: age decides, not the order of the list.
  EXPECT_EQ(add_project(store(), "px", "/srv/link", std::nullopt, 3, {"/srv/app", "/srv/App"}).value(), first);
  EXPECT_EQ(add_project(store(), "p3", "/srv/new", std::nullopt, 4, {"/srv/unknown"}).value().id, "p3");
  // Paths match as written; non-ASCII case differs too.
  EXPECT_EQ(add_project(store(), "p4", "/gone/\xC3\x84", std::nullopt, 5).value().id, "p4");
  EXPECT_EQ(add_project(store(), "p5", "/gone/\xC3\xA4", std::nullopt, 6).value().id, "p5");
  EXPECT_EQ(add_project(store(), "p6", "/gone/\xC3\x84", std::nullopt, 7).value().id, "p4");
  // p1 to p5 each made a row; px and p6 found one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 5);
}

TEST_F(ProjectsTest, ADuplicateIdIsSqlitesError) {
  ASSERT_TRUE(add_project(store(), "p1", "/a", std::nullopt, 1));
  // The path differs on purpose: with "/a" again the add would return p1 instead of failing.
  auto again = add_project(store(), "p1", "/b", std::nullopt, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "UNIQUE constraint failed: projects.id");
}

}  // namespace
}  // namespace velmoran::service::storage
