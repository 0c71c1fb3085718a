#include "base/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmoran::platform {
namespace {

TEST(ExpandHome, TheHomeFolderInPlaceOfTildeAndItsSeparators) {
  const char* saved = std::getenv("HOME");
  const std::string kept = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"~", "/home/someone"},         {"~/", "/home/someone"},       {"~//code/x", "/home/someone/code/x"},
      {"~\\code", "/home/someone/code"}, {"~/a\\b", "/home/someone/a\\b"}, {"~code", "~code"},
      {"a/~/b", "a/~/b"},             {"/srv", "/srv"},              {"", ""},
  };
  for (const auto& [path, expanded] : cases) {
    auto got = expand_home(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->string(), expanded) << path;
  }
  if (saved) {
    ::setenv("HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace velmoran::platform
