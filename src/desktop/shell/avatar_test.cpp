/*
 * Checks initial_of with ASCII, multi-byte and expanding letters, a digit that has no case, and an
 * empty name.
 */
#include "desktop/shell/avatar.hpp"

#include <gtest/gtest.h>

namespace velmoran::desktop::shell {
namespace {

TEST(Avatar, TheInitialIsTheFirstCharacterWithAllOfItsCaseMapping) {
  EXPECT_EQ(initial_of("ada"), "A");
  EXPECT_EQ(initial_of("ßen"), "SS");
  EXPECT_EQ(initial_of("9lives"), "9");
  EXPECT_EQ(initial_of("élan"), "É");
  EXPECT_EQ(initial_of(""), "");
}

}  // namespace
}  // namespace velmoran::desktop::shell
