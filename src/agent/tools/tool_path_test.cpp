#include "agent/tools/tool_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmoran::agent::tools {
namespace {

TEST(ToolPath, ByTheRulesOfEachSystem) {
  struct Case {
    PathStyle style;
    const char* text;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      // This host's rules.
      {PathStyle::posix, "src/a.txt", "/p", "/p/src/a.txt"},
      {PathStyle::posix, "src/a.txt", "/p/", "/p/src/a.txt"},
      {PathStyle::posix, "@src/a.txt", "/p", "/p/src/a.txt"},
      {PathStyle::posix, "/etc/hosts", "/p", "/etc/hosts"},
      {PathStyle::posix, "/c/Users/x", "/p", "/c/Users/x"},  // a real folder here
      {PathStyle::posix, "../up/./x", "/p", "/p/../up/./x"},
      {PathStyle::posix, "~", "/p", "/home/ann"},
      {PathStyle::posix, "~/notes.md", "/p", "/home/ann/notes.md"},
      {PathStyle::posix, "~x/y", "/p", "/p/~x/y"},
      {PathStyle::posix, "~\\x", "/p", "/p/~\\x"},
      {PathStyle::posix, "Shot 9.41.07\u202FAM.png", "/p", "/p/Shot 9.41.07 AM.png"},
      {PathStyle::posix, "a\u00A0b\u2003c\u205Fd\u3000e", "/p", "/p/a b c d e"},
      {PathStyle::posix, "a\u200Bb", "/p", "/p/a\u200Bb"},  // a zero-width space is no blank
      // A Windows desktop's rules.
      {PathStyle::windows, "src/main.rs", "C:\\p", "C:\\p\\src/main.rs"},
      {PathStyle::windows, "@src/a.txt", "C:\\p", "C:\\p\\src/a.txt"},
      {PathStyle::windows, "@/c/x", "C:\\p", "C:\\x"},
      {PathStyle::windows, "/c", "C:\\p", "C:\\"},
      {PathStyle::windows, "/C/Data", "C:\\p", "C:\\Data"},
      {PathStyle::windows, "/c/Users/ann/a.txt", "C:\\p", "C:\\Users\\ann\\a.txt"},
      {PathStyle::windows, "/mnt/d/x", "C:\\p", "D:\\x"},
      {PathStyle::windows, "/cygdrive/e", "C:\\p", "E:\\"},
      {PathStyle::windows, "/cd/x", "C:\\p", "C:/cd/x"},
      {PathStyle::windows, "/c/a\\b", "C:\\p", "C:/c/a\\b"},
      {PathStyle::windows, "//server/share/x", "C:\\p", "//server/share/x"},
      {PathStyle::windows, "\\x", "\\\\srv\\sh\\p", "\\\\srv\\sh\\x"},
      {PathStyle::windows, "D:\\y", "C:\\p", "D:\\y"},
      {PathStyle::windows, "D:y", "C:\\p", "D:y"},
      {PathStyle::windows, "~", "C:\\p", "C:\\Users\\ann"},
      {PathStyle::windows, "~\\a", "C:\\p", "C:\\Users\\ann\\a"},
      {PathStyle::windows, "~/a", "C:\\p", "C:\\Users\\ann\\a"},
      {PathStyle::windows, "~x/y", "C:\\p", "C:\\p\\~x/y"},
  };
  for (const auto& c : cases) {
    const char* home = c.style == PathStyle::posix ? "/home/ann" : "C:\\Users\\ann";
    EXPECT_EQ(resolve_path_text(c.text, c.cwd, home, c.style), c.expected) << c.text;
  }
  EXPECT_EQ(resolve_path_text("~/a", "/p", "", PathStyle::posix), "/p/~/a");  // no home to be found
}

TEST(ToolPath, TheHostsHomeFolder) {
  const char* before = std::getenv("HOME");
  const std::string kept = before ? before : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(resolve_tool_path("~/x", "/w"), std::filesystem::path("/home/someone/x"));
  EXPECT_EQ(resolve_tool_path("x", "/w"), std::filesystem::path("/w/x"));
  if (before) ::setenv("HOME", kept.c_str(), 1);
}

}  // namespace
}  // namespace velmoran::agent::tools
