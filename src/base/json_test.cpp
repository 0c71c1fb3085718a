#include "base/json.hpp"

#include <gtest/gtest.h>

namespace velmoran::json {
namespace {

TEST(JsonSmoke, ReadsAndWrites) {
  auto doc = Document::parse(R"({"a":[1,-2,3.5,"x\n"],"b":null})");
  ASSERT_TRUE(doc) << doc.error().message();
  Writer w;
  w.value(doc->root());
  EXPECT_EQ(w.str(), R"({"a":[1,-2,3.5,"x\n"],"b":null})");
}

}  // namespace
}  // namespace velmoran::json
