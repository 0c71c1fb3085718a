// Manifest paths over a real temporary tree with links, the Windows
// grammar on its own, process-id lists, and how a listed path grants
// others.

#include <gtest/gtest.h>

#include "driver/authorization/manifest_paths.hpp"
#include "driver/authorization/path_resolver.hpp"
#include "driver/authorization/path_tree_test_support.hpp"

namespace quv::authorization {
namespace {

using Tree = testing::LinkTree;

// The "= " prefix keeps a resolved path from being mistaken for an error sentence.
std::string outcome(const velmoran::Result<std::string>& r) { return r ? "= " + *r : r.error().message; }

TEST(ManifestPaths, AbsoluteNormalisedAndResolved) {
  Tree t;
  const std::string real = t.root + "/real";
  // Entries are spelled through p and results are expected under t.root, because a success gives
  // the resolved path while a refusal quotes the entry as written.
  const std::string p = t.dir.path().string();
  struct Case {
    std::string entry, expected;
  };
  // Entries that do not exist still resolve: for linked/sub/new/deeper the link is followed and
  // the missing tail is kept. A regular file or a broken link on the way is refused instead.
  const Case cases[] = {
      {"relative/x", "files.read path 'relative/x' must be absolute and contain no '..' components"},
      {p + "/real/../real/file.txt",
       "files.read path '" + p + "/real/../real/file.txt' must be absolute and contain no '..' components"},
      {"/", "files.read path '/' must not name a filesystem root"},
      {"//.", "files.read path '//.' must not name a filesystem root"},
      {p + "/real/", "files.read path '" + p + "/real/' must not end with a directory separator"},
      {"  " + p + "/real/./sub  ", "= " + real + "/sub"},
      {p + "//real///new.txt", "= " + real + "/new.txt"},
      {p + "/real/a\\b", "= " + real + "/a\\b"},  // a backslash is part of the name
      {p + "/linked/sub/new/deeper", "= " + real + "/sub/new/deeper"},
      {p + "/linked", "= " + real},
      {p + "/real/file.txt/x", "files.read path '" + p +
                                   "/real/file.txt/x' could not be resolved safely: an ancestor of the path is not a "
                                   "directory"},
      {p + "/dangling/x",
       "files.read path '" + p + "/dangling/x' could not be resolved safely: path contains a broken symbolic link"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_manifest_paths("files.read", c.entry)), c.expected) << c.entry;
}

TEST(ManifestPaths, FileListsAndDirectoryRoots) {
  Tree t;
  const std::string real = t.root + "/real";
  // Exact paths print in set order and roots in list order, so the expected strings pin both.
  auto list = [&](std::vector<RawPathResource> entries, std::uint32_t version = 2) -> std::string {
    auto r = validate_file_resource("files.write", entries, version);
    if (!r) return r.error().message;
    std::string out;
    for (const auto& p : r->exact_paths) out += "exact " + p + ";";
    for (const auto& d : r->directory_roots) out += (d.recursive ? "tree " : "dir ") + d.path + ";";
    return out;
  };
  // The first two entries are one file reached by two spellings and leave one exact path. A
  // directory written as plain text stays an exact path and does not become a root.
  EXPECT_EQ(list({t.at("real/file.txt"), t.at("linked/file.txt"), t.at("real/sub")}),
            "exact " + real + "/file.txt;exact " + real + "/sub;");
  EXPECT_EQ(list({RawDirectory{t.at("real/sub"), false}}, 1),
            "files.write directory roots require capability manifest version 2 or later");
  EXPECT_EQ(list({RawDirectory{t.at("real/file.txt"), true}}), "files.write directory root must name a directory");
  // real/later does not exist, so there is nothing to contradict its being a directory.
  EXPECT_EQ(list({RawDirectory{t.at("real/later"), false}}), "dir " + real + "/later;");
  // The link leads to the same directory, but the recursive flags differ, so both roots are kept.
  EXPECT_EQ(list({RawDirectory{t.at("real/sub"), false}, RawDirectory{t.at("linked/sub"), true}}),
            "dir " + real + "/sub;tree " + real + "/sub;");
  // With equal flags the same pair is a repeat, found only because the paths were resolved first.
  EXPECT_EQ(list({RawDirectory{t.at("real/sub"), true}, RawDirectory{t.at("linked/sub"), true}}),
            "files.write repeats directory root '" + real + "/sub'");
}

TEST(ManifestPaths, PidLists) {
  auto pids = [](std::vector<std::int64_t> ids) -> std::string {
    auto r = validate_pid_list("processes.terminate", ids);
    // The count is enough here, since a repeated pid is refused and not merged.
    return r ? std::to_string(r->size()) : r.error().message;
  };
  EXPECT_EQ(pids({3, 1, 2}), "3");
  EXPECT_EQ(pids({3, 0}), "processes.terminate entries must be positive pids");
  EXPECT_EQ(pids({-4}), "processes.terminate entries must be positive pids");
  // The repeat is found although another pid stands between the two.
  EXPECT_EQ(pids({7, 8, 7}), "processes.terminate repeats pid 7");
}

TEST(ManifestPaths, AListGrantsByComponents) {
  FileList list;
  list.exact_paths = {"/data/report.pdf"};
  list.directory_roots = {{"/out", false}, {"/deep", true}};
  struct Case {
    const char* path;
    bool granted;
  };
  // /outside and /deeper begin with the letters of a root but differ as components, so they are
  // refused. /out grants itself and its direct entries; /out/sub/a.png is two levels down and
  // would need a recursive root.
  const Case cases[] = {
      {"/data/report.pdf", true}, {"/data/other.pdf", false}, {"/out", true},       {"/out/a.png", true},
      {"/out/sub/a.png", false},  {"/outside/a.png", false},  {"/deep/x/y/z", true}, {"/deeper/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_granted(c.path, list), c.granted) << c.path;
}

}  // namespace
}  // namespace quv::authorization
