/*
 * Checks requirement and version parsing, matching and printing through tables of literal text,
 * each test ending with inputs the parser must refuse. A new rule is covered by adding a row.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace velmoran::semver {
namespace {

// The last three rows fix the pre-release rule: 0.63.0-rc.1 fails `>=0.62.0` though it sorts
// higher, and `>=0.63.0-rc.1` takes 0.63.0-rc.2 but not 0.64.0-rc.1.
TEST(Requirements, MatchAsExtensionsStateThem) {
  struct Case {
    const char* requirement;
    const char* version;
    bool matches;
  } cases[] = {
      {">=0.62.0, <0.63.0", "0.62.1", true},
      {">=0.62.0, <0.63.0", "0.63.0", false},
      {"^0.61", "0.62.1", false},
      {"^0.62.1", "0.62.9", true},
      {"^0.62.1", "0.63.0", false},
      {"^1.2", "1.9.0", true},
      {"^1.2", "2.0.0", false},
      {"^0.0.3", "0.0.4", false},
      {"*", "0.62.1", true},
      {"x", "99.0.0", true},
      {"0.62", "0.62.1", true},
      {"0.62", "0.61.9", false},
      {"~0.62", "0.62.7", true},
      {"~0.62", "0.63.0", false},
      {"~1", "1.9.9", true},
      {"=0.62.1", "0.62.1", true},
      {"=0.62", "0.62.5", true},
      {">0.62", "0.63.0", true},
      {">0.62", "0.62.9", false},
      {"<=0.62", "0.62.9", true},
      {"0.62.*", "0.62.4", true},
      {" >= 0.62.0 ,< 1 ", "0.99.0", true},
      {">=0.62.0", "0.63.0-rc.1", false},
      {">=0.63.0-rc.1", "0.63.0-rc.2", true},
      {">=0.63.0-rc.1", "0.64.0-rc.1", false},
  };
  for (const auto& c : cases) {
    auto requirement = parse_requirement(c.requirement);
    // A failed parse ends the test here, because the result is dereferenced below; a wrong match
    // only records a failure and lets the remaining rows run.
    ASSERT_TRUE(requirement) << c.requirement;
    auto version = parse_version(c.version);
    ASSERT_TRUE(version) << c.version;
    EXPECT_EQ(matches(*requirement, *version), c.matches) << c.requirement << " / " << c.version;
  }
  for (const char* bad : {"", "*, >=1.0.0", "x.1", "1.*.3", "^", ">=01.0.0", "1.2.3.4", "v1", ">=1.0.0,"}) {
    EXPECT_FALSE(parse_requirement(bad)) << bad;
  }
}

TEST(Versions, PrintBackCanonically) {
  for (const char* text : {"1.0.0", "0.62.1-rc.1+build.5", "10.20.30-alpha"}) {
    auto v = parse_version(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_string(*v), text);
  }
  // Unlike a requirement, a version needs all three numbers, so `1.0` is refused.
  for (const char* bad : {"01.0.0", "v1.0.0", "1.0", "1.0.0-", "1.0.0-01"}) EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace velmoran::semver
