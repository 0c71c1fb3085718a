/*
 * Uses a boxed string to check which operations make a new heap object and which hand over the old
 * one, then how empty and filled boxes compare and change state.
 */
#include "base/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace velmoran {
namespace {

using Text = Boxed<std::string>;

TEST(Boxed, CopiesTheValueAndMovesThePointer) {
  Text a = std::string("a long enough text to live on the heap");
  Text copy = a;
  ASSERT_TRUE(copy);
  EXPECT_NE(&*copy, &*a);  // its own value, not a shared one
  copy->append("!");
  EXPECT_EQ(*a, "a long enough text to live on the heap");

  // Taken before the move, because afterwards `a` holds a null pointer and must not be
  // dereferenced.
  const std::string* held = &*a;
  Text moved = std::move(a);
  EXPECT_EQ(&*moved, held);
  EXPECT_FALSE(a);  // NOLINT: a moved-from box is empty

  copy = moved;
  EXPECT_EQ(*copy, *moved);
  EXPECT_NE(&*copy, &*moved);
  // The const reference selects copy assignment, whose address check returns early here.
  const Text& same = copy;
  copy = same;  // assigning itself keeps the value
  EXPECT_EQ(*copy, *moved);
}

TEST(Boxed, ReadsAndComparesLikeAnOptional) {
  struct Case {
    const char* name;
    Text a;
    Text b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", std::nullopt, Text(), true},
      {"one empty", std::string("x"), std::nullopt, false},
      {"same value", std::string("x"), std::optional<std::string>("x"), true},
      {"other value", std::string("x"), std::string("y"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Equality has to hold in both orders, also when just one side is empty.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a == std::nullopt, !c.a.has_value());
  }

  // An empty optional must give an empty box, not a box holding an empty string.
  Text t = std::optional<std::string>();
  EXPECT_FALSE(t.has_value());
  // The arguments go on to the string's count-and-character constructor, hence three z's.
  EXPECT_EQ(t.emplace(3, 'z'), "zzz");
  t = std::nullopt;
  EXPECT_FALSE(t);
  t = std::string("w");
  t.reset();
  EXPECT_FALSE(t);
}

}  // namespace
}  // namespace velmoran
