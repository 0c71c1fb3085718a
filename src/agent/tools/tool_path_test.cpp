/*
 * Pins the path rules, first as pure text with a fixed home folder and then through the host
 * lookup, which reads the HOME the test sets.
 */
#include "agent/tools/tool_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmoran::agent::tools {
namespace {

TEST(ToolPath, ByThisSystemsRules) {
  struct Case {
    const char* text;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"src/a.txt", "/p", "/p/src/a.txt"},
      {"src/a.txt", "/p/", "/p/src/a.txt"},
      {"@src/a.txt", "/p", "/p/src/a.txt"},
      {"/etc/hosts", "/p", "/etc/hosts"},
      {"/c/Users/x", "/p", "/c/Users/x"},  // a real folder here
      {"../up/./x", "/p", "/p/../up/./x"},
      {"~", "/p", "/home/ann"},
      {"~/notes.md", "/p", "/home/ann/notes.md"},
      {"~x/y", "/p", "/p/~x/y"},
      {"~\\x", "/p", "/p/~\\x"},
      {"Shot 9.41.07\u202FAM.png", "/p", "/p/Shot 9.41.07 AM.png"},
      {"a\u00A0b\u2003c\u205Fd\u3000e", "/p", "/p/a b c d e"},
      {"a\u200Bb", "/p", "/p/a\u200Bb"},  // a zero-width space is no blank
  };
  // The results are compared as strings, so an unresolved ".." or a doubled slash would show.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path_text(c.text, c.cwd, "/home/ann"), c.expected) << c.text;
  }
  // Without a home folder "~" is just a directory name under the working directory.
  EXPECT_EQ(resolve_path_text("~/a", "/p", ""), "/p/~/a");  // no home to be found
}

TEST(ToolPath, TheHostsHomeFolder) {
  const char* before = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
  const std::string kept = before ? before : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(resolve_tool_path("~/x", "/w"), std::filesystem::path("/home/someone/x"));
  // A relative path does not touch the home folder, even with HOME set.
  EXPECT_EQ(resolve_tool_path("x", "/w"), std::filesystem::path("/w/x"));
  if (before) ::setenv("HOME", kept.c_str(), 1);
}

}  // namespace
}  // namespace velmoran::agent::tools
