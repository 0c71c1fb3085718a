// The exact-path rules over a real temporary tree with links.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>

#include "driver/authorization/path_tree_test_support.hpp"
#include "driver/engine/exact_paths.hpp"

namespace quv::engine {
namespace {

namespace stdfs = std::filesystem;

using Tree = authorization::testing::LinkTree;

std::string outcome(const PathOutcome& r) { return r ? "= " + *r : r.error().message; }

TEST(ExactPaths, EachRuleResolvesOrRefusesWithItsText) {
  Tree t;
  const std::string real = t.root + "/real";
  struct Case {
    PathOutcome (*rule)(std::string_view);
    std::string path, expected;
  };
  const Case cases[] = {
      {&resolve_output_path, t.at("real/new/deeper/shot.png"), "= " + real + "/new/deeper/shot.png"},
      {&resolve_output_path, t.at("linked/shot.png"), "= " + real + "/shot.png"},
      {&resolve_output_path, t.at("linked/sub/"), "= " + real + "/sub"},
      {&resolve_output_path, t.at("real/file.txt"), "= " + real + "/file.txt"},
      {&resolve_output_path, t.at("dangling/shot.png"), "the output path contains a broken symbolic link"},
      {&resolve_output_path, t.at("dangling"), "the output path contains a broken symbolic link"},
      {&resolve_output_path, t.at("real/file.txt/shot.png"), "an ancestor of the output path is not a directory"},
      {&resolve_output_path, t.at("real/missing/../shot.png"), "the output path has no existing ancestor"},
      {&resolve_exact_directory, t.at("linked"), "the exact path must name a directory directly, not a link or file"},
      {&resolve_exact_directory, t.at("real/file.txt"),
       "the exact path must name a directory directly, not a link or file"},
      {&resolve_exact_directory, t.at("absent"), "the exact directory does not exist"},
      {&resolve_exact_directory, t.at("linked/sub"), "= " + real + "/sub"},
      {&resolve_clipboard_file, "real/file.txt", "clipboard file paths must be absolute"},
      {&resolve_clipboard_file, t.at("file_link"),
       "clipboard paths must name regular files directly, not links or directories"},
      {&resolve_clipboard_file, t.at("real/absent"), "the exact clipboard path does not exist"},
      {&resolve_clipboard_file, t.at("linked/file.txt"), "= " + real + "/file.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.rule(c.path)), c.expected) << c.path;
}

TEST(ExactPaths, HomeAndTheCurrentDirectory) {
  Tree t;
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(outcome(resolve_output_path("~/shot.png")), "the home directory is unavailable");
  ::setenv("HOME", t.at("linked").c_str(), 1);
  EXPECT_EQ(outcome(resolve_exact_directory("~/sub")), "= " + t.root + "/real/sub");
  EXPECT_EQ(outcome(expand_user_path("~name/x")), "= " + (stdfs::current_path() / "~name/x").string());
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

TEST(ExactPaths, UploadListsAreCheckedBeforeAnyPath) {
  Tree t;
  auto files = [](std::string_view json) { return boost::json::parse(json).as_object(); };
  auto outcome_of = [](const boost::json::object& args) -> std::string {
    auto r = resolve_upload_files(args);
    if (!r) return r.error().message;
    std::string joined;
    for (const auto& p : *r) joined += p + ";";
    return joined;
  };
  boost::json::array many;
  for (int i = 0; i < 33; ++i) many.emplace_back("relative-and-absent");
  EXPECT_EQ(outcome_of(boost::json::object{{"files", many}}), "files must contain between 1 and 32 paths");
  EXPECT_EQ(outcome_of(files("{}")), "files must contain between 1 and 32 paths");
  const std::string file = t.at("real/file.txt");
  EXPECT_EQ(outcome_of(boost::json::object{{"files", {file, 5}}}), "every upload path must be a string");
  EXPECT_EQ(outcome_of(boost::json::object{{"files", {"real/file.txt"}}}), "every upload path must be absolute");
  EXPECT_EQ(outcome_of(boost::json::object{{"files", {t.at("linked/file.txt"), file}}}),
            t.root + "/real/file.txt;" + t.root + "/real/file.txt;");
}

TEST(ExactPaths, AnUploadEntryNamesARegularFileDirectly) {
  Tree t;
  const std::pair<boost::json::value, std::string> cases[] = {
      {boost::json::value(t.at("file_link")), "upload paths must name regular files directly, not links or directories"},
      {boost::json::value(t.at("real")), "upload paths must name regular files directly, not links or directories"},
      {boost::json::value(t.at("real/absent")), "an exact upload path does not exist"},
      {boost::json::value(nullptr), "every upload path must be a string"},
      {boost::json::value(t.at("linked/file.txt")), "= " + t.root + "/real/file.txt"},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(outcome(resolve_upload_file(entry)), expected) << entry;
}

}  // namespace
}  // namespace quv::engine
